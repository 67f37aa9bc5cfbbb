"""The profile endpoint of the identity server and the CAE action creation endpoint.

Both check the bearer token with the toolkit's own core (OAuthLibCore, the same validation that its
protected views use); a token is never taken at its word. Answers are JSON, ASCII-escaped like
the toolkit's own, so a client decodes them the same whatever charset it guesses.
"""
import hashlib
import json

from django.http import JsonResponse
from django.http.multipartparser import MultiPartParserError
from django.views.decorators.csrf import csrf_exempt
from oauth2_provider.oauth2_backends import get_oauthlib_core

from .models import ActuacionCae

FORM_TYPES = ("application/x-www-form-urlencoded", "multipart/form-data")
UPLOAD_PART = "upload_file"


def _error(status, error, description, **headers):
    response = JsonResponse({"error": error, "error_description": description}, status=status)
    for name, value in headers.items():
        response[name.replace("_", "-")] = value
    return response


def _method_not_allowed(allowed):
    return _error(405, "method_not_allowed", "Use %s." % allowed, Allow=allowed)


def _authorise(request, scope):
    """The token's owner, or the error answer: 401 for a missing, unknown or expired token,
    403 for a valid token without the scope."""
    valid, oauth_request = get_oauthlib_core().verify_request(request, scopes=[scope])
    if valid:
        return oauth_request.user, None
    if "HTTP_AUTHORIZATION" not in request.META:
        return None, _error(401, "invalid_request", "Bearer token missing.",
                            WWW_Authenticate='Bearer realm="peer"')
    problem = getattr(oauth_request, "oauth2_error", None) or {"error": "invalid_token"}
    status = 403 if problem.get("error") == "insufficient_scope" else 401
    return None, _error(status, problem["error"], problem.get("error_description", "Invalid token."),
                        WWW_Authenticate='Bearer realm="peer", error="%s"' % problem["error"])


def profile(request):
    if request.method != "GET":
        return _method_not_allowed("GET")
    user, refusal = _authorise(request, "read")
    if refusal:
        return refusal
    return JsonResponse({
        "id": user.pk,
        "username": user.get_username(),
        "first_name": user.first_name,
        "last_name": user.last_name,
        "email": user.email,
    })


def _file_summary(upload):
    digest = hashlib.sha256()
    for chunk in upload.chunks():
        digest.update(chunk)
    return upload.name, digest.hexdigest(), upload.size


@csrf_exempt
def creacion_actuacion_cae(request):
    """Stores the posted form and its optional file part "upload_file" as a new CAE action.

    A form without a file is a valid action (the file is optional). An empty body counts as an
    empty form; a body of any other kind is refused with 400.
    """
    if request.method != "POST":
        return _method_not_allowed("POST")
    try:
        request.POST, request.FILES  # parse first: a broken body is the sender's fault (400)
    except MultiPartParserError as exc:
        return _error(400, "invalid_body", "Unreadable multipart body: %s" % exc)
    user, refusal = _authorise(request, "write")
    if refusal:
        return refusal
    has_body = int(request.META.get("CONTENT_LENGTH") or 0) > 0
    if has_body and request.content_type not in FORM_TYPES:
        return _error(400, "invalid_body",
                      "Expected a form or a multipart form, got %r." % request.content_type)

    fields = {k: v[0] if len(v) == 1 else v for k, v in request.POST.lists()}
    action = ActuacionCae(
        usuario=user,
        tipo_contenido=request.content_type if has_body else "",
        campos=json.dumps(fields),
        partes_archivo=json.dumps(sorted(request.FILES.keys())),
    )
    upload = request.FILES.get(UPLOAD_PART)
    if upload is not None:
        action.archivo_nombre, action.archivo_sha256, action.archivo_tamano = _file_summary(upload)
    action.save()
    return JsonResponse(action.as_dict(), status=201)
