"""Prints the stored CAE actions as a JSON list, oldest first (read only)."""
import json

from django.core.management.base import BaseCommand

from gestion.models import ActuacionCae


class Command(BaseCommand):
    help = "Print the stored CAE actions as JSON (--last: only the newest one, or null)."

    def add_arguments(self, parser):
        parser.add_argument("--last", action="store_true")

    def handle(self, *args, **options):
        actions = ActuacionCae.objects.select_related("usuario").order_by("pk")
        if options["last"]:
            newest = actions.last()
            result = newest.as_dict() if newest else None
        else:
            result = [a.as_dict() for a in actions]
        self.stdout.write(json.dumps(result, ensure_ascii=False))
