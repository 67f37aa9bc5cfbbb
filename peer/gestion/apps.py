from django.apps import AppConfig


class GestionConfig(AppConfig):
    name = "gestion"
    default_auto_field = "django.db.models.AutoField"
