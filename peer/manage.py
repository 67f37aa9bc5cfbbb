#!/usr/bin/python3
"""Django's command line for the loopback test servers (run it with PEER_DATA set)."""
import os
import sys

if __name__ == "__main__":
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "servidor.settings")
    from django.core.management import execute_from_command_line

    execute_from_command_line(sys.argv)
