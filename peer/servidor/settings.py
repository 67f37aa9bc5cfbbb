"""Settings of the throwaway identity server and CAE management application.

Everything that lives beyond one process (the database, upload spill files) goes into the run's
data directory PEER_DATA. Nothing here is a secret: the key below only has to exist.
"""
import os
import secrets
from pathlib import Path

DATA_DIR = Path(os.environ["PEER_DATA"])

SECRET_KEY = secrets.token_urlsafe(50)
DEBUG = False
ALLOWED_HOSTS = ["localhost", "127.0.0.1"]

INSTALLED_APPS = [
    "django.contrib.auth",
    "django.contrib.contenttypes",
    "oauth2_provider",
    "gestion",
]
# CommonMiddleware for the Content-Length of every answer; no slash appending, so that a client
# that gets a path wrong sees a plain 404 instead of a redirect.
MIDDLEWARE = ["django.middleware.common.CommonMiddleware", "django.middleware.csrf.CsrfViewMiddleware"]
APPEND_SLASH = False
ROOT_URLCONF = "servidor.urls"
WSGI_APPLICATION = "servidor.wsgi.application"

DATABASES = {
    "default": {
        "ENGINE": "django.db.backends.sqlite3",
        "NAME": str(DATA_DIR / "peer.sqlite3"),
        "OPTIONS": {"timeout": 20},
    }
}
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"

# Logins must stay cheap: these servers live for one test run.
PASSWORD_HASHERS = ["django.contrib.auth.hashers.MD5PasswordHasher"]

USE_I18N = False
USE_TZ = True
TIME_ZONE = "UTC"
FILE_UPLOAD_TEMP_DIR = str(DATA_DIR)

# Grantable scopes; "introspection" is deliberately not among them, it is only ever seeded.
OAUTH2_PROVIDER = {
    "SCOPES": {"read": "Read the profile", "write": "Create CAE actions"},
}

# Only errors, on stderr (gunicorn captures it into the run's error log).
LOGGING = {
    "version": 1,
    "disable_existing_loggers": False,
    "handlers": {"stderr": {"class": "logging.StreamHandler"}},
    "loggers": {"django": {"handlers": ["stderr"], "level": "ERROR", "propagate": False}},
}
