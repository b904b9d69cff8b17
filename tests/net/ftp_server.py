"""FTP or FTPS server on 127.0.0.1 for the FTP client tests (pyftpdlib)."""
import argparse
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--port-file", required=True, help="where the port it listens on is written, once it listens")
parser.add_argument("--dir", required=True)
parser.add_argument("--user", required=True)
parser.add_argument("--password", required=True)
parser.add_argument("--cert", help="PEM file with certificate and key: serve explicit FTPS")
parser.add_argument("--rate", type=int, help="bytes per second of downloads")
args = parser.parse_args()


class HandshakeFirstDTPHandler(TLS_DTPHandler):
    """libcurl starts the TLS handshake of a data connection before it sends the command
    that uses it; pyftpdlib would take that early input for a hang-up."""

    def readable(self):
        return self._ssl_accepting or super().readable()


authorizer = DummyAuthorizer()
authorizer.add_user(args.user, args.password, args.dir, perm="elradfmw")

if args.cert:
    handler = TLS_FTPHandler
    handler.certfile = args.cert
    handler.tls_control_required = True
    handler.tls_data_required = True
    handler.dtp_handler = HandshakeFirstDTPHandler
else:
    handler = FTPHandler
if args.rate:
    ThrottledDTPHandler.write_limit = args.rate
    handler.dtp_handler = ThrottledDTPHandler
handler.authorizer = authorizer

server = FTPServer(("127.0.0.1", 0), handler)
# Named whole or not at all: the test reads the file as soon as it appears.
with open(args.port_file + ".new", "w") as port_file:
    port_file.write(str(server.address[1]))
os.replace(args.port_file + ".new", args.port_file)
server.serve_forever()
