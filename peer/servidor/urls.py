from django.urls import include, path
from oauth2_provider.urls import base_urlpatterns

from gestion import views

# The toolkit's protocol endpoints only. The authorisation page is left out: it needs an
# interactive login that these servers do not offer.
oauth2_patterns = [p for p in base_urlpatterns if p.name != "authorize"]

urlpatterns = [
    path("o/", include((oauth2_patterns, "oauth2_provider"))),
    path("profile", views.profile, name="profile"),
    path(
        "gestion/creacionActuacionCaeDesdeTervo/",
        views.creacion_actuacion_cae,
        name="creacion-actuacion-cae",
    ),
]
