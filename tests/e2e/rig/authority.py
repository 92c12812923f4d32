"""A test certificate authority, and TLS for the stand-in servers that it vouches for."""

import atexit
import functools
import os
import ssl
import tempfile

import trustme


@functools.cache
def authority():
    return trustme.CA()


@functools.cache
def bundle():
    """The authority's certificate in a file, as SSL_CERT_FILE names one."""
    descriptor, path = tempfile.mkstemp(suffix=".pem")
    os.close(descriptor)
    authority().cert_pem.write_to_path(path)
    atexit.register(os.unlink, path)
    return path


def server_context(*names, ca=None):
    """TLS for a server with a certificate for those names, signed by the test authority or by `ca`."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    (ca or authority()).issue_cert(*(names or ("127.0.0.1", "localhost"))).configure_cert(context)
    return context
