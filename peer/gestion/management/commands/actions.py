"""Prints the stored CAE actions as a JSON list, oldest first (read only)."""
import json

from django.core.management.base import BaseCommand

from gestion.models import stored_actions


class Command(BaseCommand):
    help = "Print the stored CAE actions as JSON (--last: only the newest one, or null)."

    def add_arguments(self, parser):
        parser.add_argument("--last", action="store_true")

    def handle(self, *args, **options):
        result = stored_actions()
        if options["last"]:
            result = result[-1] if result else None
        self.stdout.write(json.dumps(result, ensure_ascii=False))
