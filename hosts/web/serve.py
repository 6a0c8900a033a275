#!/usr/bin/env python3
"""Serves the page from the folder this file is in, on this machine only,
with the page's Content-Security-Policy as an HTTP header on every file.

    python3 build-wasm/web/serve.py [--port 8000] [--bind 127.0.0.1]

The policy in index.html's <meta> tag covers the page but not its worker,
where every file is read: a worker follows the policy sent with its own
script. This server sends the page's policy (read from index.html, so it
is written once) with each response; a host of the page elsewhere sends
the same, as _headers beside it says for hosts that read such a file.
"""
import argparse
import functools
import html.parser
import http.server
import os
import sys

FOLDER = os.path.dirname(os.path.abspath(__file__))


class _PolicyFinder(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.policy = None

    def handle_starttag(self, tag, attrs):
        fields = dict(attrs)
        if tag == "meta" and (fields.get("http-equiv") or "").lower() == "content-security-policy":
            self.policy = fields.get("content")


def page_policy(folder):
    finder = _PolicyFinder()
    with open(os.path.join(folder, "index.html"), encoding="utf-8") as page:
        finder.feed(page.read())
    if not finder.policy:
        raise SystemExit(f"{folder}/index.html: no Content-Security-Policy to serve")
    return " ".join(finder.policy.split())


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".js": "text/javascript", ".mjs": "text/javascript",
                      ".wasm": "application/wasm"}

    def __init__(self, *args, policy, **kwargs):
        self.policy = policy
        super().__init__(*args, **kwargs)

    def end_headers(self):
        self.send_header("Content-Security-Policy", self.policy)
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Cache-Control", "no-cache")
        super().end_headers()

    def list_directory(self, path):
        self.send_error(404, "no listing")
        return None


def main():
    parser = argparse.ArgumentParser(description="Serves the CUT pictures page on this machine.")
    parser.add_argument("--port", type=int, default=8000, help="0 for any free port")
    parser.add_argument("--bind", default="127.0.0.1",
                        help="the address to listen on (this machine only, unless you say otherwise)")
    options = parser.parse_args()
    handler = functools.partial(Handler, directory=FOLDER, policy=page_policy(FOLDER))
    with http.server.ThreadingHTTPServer((options.bind, options.port), handler) as server:
        host, port = server.server_address[:2]
        print(f"http://{host}:{port}/", flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            sys.exit(0)


if __name__ == "__main__":
    main()
