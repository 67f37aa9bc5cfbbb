import json

from django.conf import settings
from django.db import models


class ActuacionCae(models.Model):
    """One CAE action as it arrived: who sent it, how it was encoded, its fields and its file."""

    creada = models.DateTimeField(auto_now_add=True)
    usuario = models.ForeignKey(settings.AUTH_USER_MODEL, null=True, on_delete=models.SET_NULL)
    tipo_contenido = models.CharField(max_length=100, blank=True)
    campos = models.TextField(default="{}")  # JSON: name -> value, or list of values when repeated
    partes_archivo = models.TextField(default="[]")  # JSON: names of every file part received
    archivo_nombre = models.CharField(max_length=255, null=True)
    archivo_sha256 = models.CharField(max_length=64, null=True)
    archivo_tamano = models.BigIntegerField(null=True)

    def as_dict(self):
        archivo = None
        if self.archivo_sha256 is not None:
            archivo = {
                "name": self.archivo_nombre,
                "sha256": self.archivo_sha256,
                "size": self.archivo_tamano,
            }
        return {
            "id": self.pk,
            "user": self.usuario.get_username() if self.usuario else None,
            "content_type": self.tipo_contenido,
            "fields": json.loads(self.campos),
            "file": archivo,
            "file_parts": json.loads(self.partes_archivo),
        }
