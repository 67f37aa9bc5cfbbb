import fcntl
import json
import os

from django.conf import settings
from django.db import models, transaction
from django.db.models.signals import post_delete, post_save
from django.dispatch import receiver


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


def stored_actions():
    """Every stored action as a dict, oldest first."""
    return [a.as_dict() for a in ActuacionCae.objects.select_related("usuario").order_by("pk")]


def export_actions():
    """Rewrites PEER_DATA/actions.json with what stored_actions() returns: a client that cannot
    start a program on this machine (one running under wine) reads what was stored there."""
    target = settings.DATA_DIR / "actions.json"
    # Both servers' workers store actions: one writer at a time, reading after its own commit.
    with open(settings.DATA_DIR / "actions.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        temporary = target.with_suffix(".json.new")
        temporary.write_text(json.dumps(stored_actions(), ensure_ascii=False), encoding="utf-8")
        os.replace(temporary, target)


@receiver(post_save, sender=ActuacionCae)
@receiver(post_delete, sender=ActuacionCae)
def _actions_changed(**kwargs):
    transaction.on_commit(export_actions)
