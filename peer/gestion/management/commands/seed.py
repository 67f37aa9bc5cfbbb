"""Brings the database up to date and puts this run's accounts and tokens into it.

Every value comes from the environment that the runner sets for the run; nothing is built in.
Running it again with the same values leaves the same state.
"""
import os
import re
from datetime import timedelta

from django.contrib.auth import get_user_model
from django.core.management import call_command
from django.core.management.base import BaseCommand, CommandError
from django.db import transaction
from django.utils import timezone
from oauth2_provider.models import get_access_token_model, get_application_model

from gestion.models import export_actions

APPLICATION_NAME = "Vadro"
CONSULTA_USER = "usuarioConsulta"
# Long-lived tokens stay within ten years: later expiries overflow 32-bit time fields.
LONG_LIFE = timedelta(days=3650)

FORMATS = {
    "PEER_CLIENT_ID": r"[A-Za-z0-9]{40}",
    "PEER_CLIENT_SECRET": r"[A-Za-z0-9]{128}",
    "PEER_INTROSPECTION_TOKEN": r"[A-Za-z0-9]{30}",
    "PEER_PLAIN_TOKEN": r"[A-Za-z0-9]{30}",
    "PEER_EXPIRED_TOKEN": r"[A-Za-z0-9]{30}",
    "PEER_CONSULTA_PASSWORD": r"(?=[a-z0-9_]{11}$)[a-z0-9]*_[a-z0-9]*",
    "PEER_DEMO_USER": r".+",
    "PEER_DEMO_PASSWORD": r".+",
    "PEER_DEMO_FIRST_NAME": r".*",
    "PEER_DEMO_LAST_NAME": r".*",
    "PEER_DEMO_EMAIL": r".*",
    "PEER_ACCENT_USER": r".+",
    "PEER_ACCENT_PASSWORD": r".+",
    "PEER_SPECIAL_USER": r".+",
    "PEER_SPECIAL_PASSWORD": r".+",
}


def _values():
    values = {}
    for name, pattern in FORMATS.items():
        value = os.environ.get(name)
        if value is None or not re.fullmatch(pattern, value):
            raise CommandError("%s is missing or malformed" % name)
        values[name] = value
    return values


def _user(username, password, **names):
    user, _ = get_user_model().objects.get_or_create(username=username)
    for attribute, value in names.items():
        setattr(user, attribute, value)
    user.set_password(password)
    user.save()
    return user


def _token(value, application, user, scope, expires):
    get_access_token_model().objects.update_or_create(
        token=value,
        defaults={"application": application, "user": user, "scope": scope, "expires": expires},
    )


class Command(BaseCommand):
    help = "Migrate, then create this run's OAuth2 application, users and tokens (from PEER_* variables)."

    def handle(self, *args, **options):
        v = _values()
        call_command("migrate", verbosity=0, interactive=False)
        now = timezone.now()
        Application = get_application_model()
        with transaction.atomic():
            application, _ = Application.objects.update_or_create(
                name=APPLICATION_NAME,
                defaults={
                    "client_id": v["PEER_CLIENT_ID"],
                    "client_secret": v["PEER_CLIENT_SECRET"],
                    "client_type": Application.CLIENT_CONFIDENTIAL,
                    "authorization_grant_type": Application.GRANT_PASSWORD,
                    "redirect_uris": "",
                },
            )
            demo = _user(v["PEER_DEMO_USER"], v["PEER_DEMO_PASSWORD"],
                         first_name=v["PEER_DEMO_FIRST_NAME"], last_name=v["PEER_DEMO_LAST_NAME"],
                         email=v["PEER_DEMO_EMAIL"])
            _user(CONSULTA_USER, v["PEER_CONSULTA_PASSWORD"])
            _user(v["PEER_ACCENT_USER"], v["PEER_ACCENT_PASSWORD"])
            _user(v["PEER_SPECIAL_USER"], v["PEER_SPECIAL_PASSWORD"])
            _token(v["PEER_INTROSPECTION_TOKEN"], application, None, "introspection", now + LONG_LIFE)
            _token(v["PEER_PLAIN_TOKEN"], application, demo, "read write", now + LONG_LIFE)
            _token(v["PEER_EXPIRED_TOKEN"], application, demo, "read write", now - timedelta(hours=1))
        export_actions()
