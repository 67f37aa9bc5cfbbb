import django.db.models.deletion
from django.conf import settings
from django.db import migrations, models


class Migration(migrations.Migration):

    initial = True

    dependencies = [migrations.swappable_dependency(settings.AUTH_USER_MODEL)]

    operations = [
        migrations.CreateModel(
            name="ActuacionCae",
            fields=[
                ("id", models.AutoField(auto_created=True, primary_key=True, serialize=False, verbose_name="ID")),
                ("creada", models.DateTimeField(auto_now_add=True)),
                ("tipo_contenido", models.CharField(blank=True, max_length=100)),
                ("campos", models.TextField(default="{}")),
                ("partes_archivo", models.TextField(default="[]")),
                ("archivo_nombre", models.CharField(max_length=255, null=True)),
                ("archivo_sha256", models.CharField(max_length=64, null=True)),
                ("archivo_tamano", models.BigIntegerField(null=True)),
                (
                    "usuario",
                    models.ForeignKey(
                        null=True,
                        on_delete=django.db.models.deletion.SET_NULL,
                        to=settings.AUTH_USER_MODEL,
                    ),
                ),
            ],
        ),
    ]
