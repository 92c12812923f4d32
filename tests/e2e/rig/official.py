"""The official origins, served on loopback behind an HTTPS proxy and a certificate authority of their own."""

import ssl

import trustme

from .gateway import Connection, Gateway


class Tunnel(Connection):
    """Answers CONNECT by becoming the far end itself."""

    def do_CONNECT(self):
        self.send_response(200)
        self.end_headers()
        self.request = self.server.gateway.tls.wrap_socket(self.request, server_side=True)
        self.setup()
        self.close_connection = False


class Official(Gateway):
    def __init__(self, directory):
        super().__init__(connection=Tunnel)
        authority = trustme.CA()
        self.tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        authority.issue_cert("qorvane.example", "accounts.qorvane.example", "ombrel.example").configure_cert(self.tls)
        bundle = directory / "authority.pem"
        authority.cert_pem.write_to_path(bundle)
        # What makes the program use the official profile, and find it here.
        self.env = {
            "QORVANE_BACKEND": None,
            "QORVANE_BACKEND_PROFILE": "official",
            "HTTPS_PROXY": self.url,
            "SSL_CERT_FILE": str(bundle),
        }


COOKIE = "qorvane-v2.session_token"


def sign_in_as(official, name):
    """Whoever signs in next is this user. The session cookie holds the name."""

    def user(name):
        return {"id": f"id-{name}", "name": name, "email": f"{name}@example.com"}

    start = {"deviceId": "d", "deviceSecret": "s", "verificationUri": "https://qorvane.example/device", "interval": 0}
    official.route("/api/auth/cli-device/start", {**start, "userCode": "AB12-CD34"})
    approval = {"status": "approved", "cookie": f"{COOKIE}={name}; Path=/", "token": name, "user": user(name)}
    official.route("/api/auth/cli-device/poll", approval)
    official.route("/api/auth/get-session", lambda request: {"user": user(request.headers["Cookie"].split("=")[1])})
