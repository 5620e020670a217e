#!/usr/bin/env python3
"""A minimal client for scenario checks against the test servers.

    get.py URL             prints the status code, then the body
    get.py --raw PORT TEXT sends TEXT (with \\r and \\n escapes) to
                           127.0.0.1:PORT and prints whatever comes back

HTTPS uses Python's default verification, which trusts SSL_CERT_FILE.
No proxy is consulted.
"""

import http.client
import socket
import ssl
import sys
import urllib.parse


def main():
    if sys.argv[1] == "--raw":
        port, text = int(sys.argv[2]), sys.argv[3]
        data = text.replace("\\r", "\r").replace("\\n", "\n").encode("latin-1")
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(data)
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        sys.stdout.buffer.write(reply)
        return 0
    url = urllib.parse.urlsplit(sys.argv[1])
    if url.scheme == "https":
        conn = http.client.HTTPSConnection(url.hostname, url.port, timeout=30,
                                           context=ssl.create_default_context())
    else:
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
    conn.request("GET", url.path or "/")
    resp = conn.getresponse()
    print(resp.status)
    sys.stdout.buffer.write(resp.read())
    return 0


if __name__ == "__main__":
    sys.exit(main())
