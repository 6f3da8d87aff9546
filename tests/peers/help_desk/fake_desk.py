#!/usr/bin/env python3
"""A small Zendesk-like help desk over HTTPS for the support client's tests.

Usage: fake_desk.py CERT KEY LOGFILE [--status PATH=CODE ...] [--hang PATH] [--portal]
Listens on 127.0.0.1 with a port of its own choosing and prints "PORT <n>" once ready.
Every request is appended to LOGFILE as one JSON line: method, path, query (decoded with
parse_qs), the Authorization header decoded from Base64, and the body parsed with json.loads
(a body that is not JSON is answered 400 and logged with "body_error").
With --portal it answers as a captive portal or a proxy's login page does: every request 200 with
an HTML page of its own, whatever was asked.
"""
import base64, json, ssl, sys, threading, time, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, logfile = sys.argv[1:4]
statuses, hangs, portal = {}, set(), False
args = sys.argv[4:]
while args:
    flag = args.pop(0)
    if flag == "--status":
        path, code = args.pop(0).rsplit("=", 1)
        statuses[path] = int(code)
    elif flag == "--hang":
        hangs.add(args.pop(0))
    elif flag == "--portal":
        portal = True

PORTAL_PAGE = (b"<!DOCTYPE html><html><head><title>Guest Wi-Fi</title></head><body>"
               b"<form method=\"post\" action=\"/login\"><p>Accept the terms to go on the Internet.</p>"
               b"<button>Accept</button></form></body></html>")

USERS = {
    "known@example.com": {"id": 501, "verified": True, "organization_id": 77},
    "unverified@example.com": {"id": 502, "verified": False, "organization_id": None},
    "ann+x@example.com": {"id": 503, "verified": True, "organization_id": None},
}
FIELDS = {
    "246855": [{"name": "Lumaphore", "value": "lumaphore_app"}],
    "254783": [{"name": "Linux 12", "value": "linux_12"}],
    "263331": [{"name": "Studio 5", "value": "acme_studio_5"}],
}

def ticket(tid, subject, status, requester, tag="lumaphore_app", cc=()):
    return {"url": "https://desk/api/v2/tickets/%d.json" % tid, "id": tid, "subject": subject, "status": status,
            "requester_id": requester, "collaborator_ids": list(cc),
            "custom_fields": [{"id": 246855, "value": tag}, {"id": 465067, "value": None}]}

class Desk(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def record(self, entry):
        with open(logfile, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def reply(self, code, obj):
        data = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        auth = self.headers.get("Authorization", "")
        entry = {"method": self.command, "path": url.path, "query": urllib.parse.parse_qs(url.query),
                 "raw_query": url.query, "content_type": self.headers.get("Content-Type"),
                 "auth": base64.b64decode(auth[6:]).decode() if auth.startswith("Basic ") else auth,
                 "body_size": len(raw)}
        if raw and self.headers.get("Content-Type") == "application/json":
            try:
                entry["body"] = json.loads(raw.decode("utf-8"))
            except Exception as e:
                entry["body_error"] = str(e)
                self.record(entry)
                return self.reply(400, {"error": "bad json"})
        self.record(entry)
        if portal:
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(PORTAL_PAGE)))
            self.end_headers()
            self.wfile.write(PORTAL_PAGE)
            return
        if url.path in hangs:
            time.sleep(30)
            return
        if url.path in statuses:
            return self.reply(statuses[url.path], {"error": "scripted", "description": "scripted failure"})
        p = url.path
        if p == "/home":
            return self.reply(200, {})
        if p.startswith("/api/v2/ticket_fields/"):
            fid = p.split("/")[-1].split(".")[0]
            return self.reply(200, {"ticket_field": {"url": "https://desk%s" % p, "id": int(fid),
                                                     "custom_field_options": FIELDS.get(fid, [])}})
        if p == "/api/v2/users/search.json":
            q = entry["query"].get("query", [""])[0]
            u = USERS.get(q)
            return self.reply(200, {"users": [dict(u, url="https://desk/api/v2/users/%d.json" % u["id"], email=q)] if u else [],
                                    "count": 1 if u else 0})
        if p == "/api/v2/users.json" and self.command == "POST":
            return self.reply(201, {"user": {"id": 900, "url": "https://desk/api/v2/users/900.json",
                                             "verified": False, "organization_id": None}})
        if p == "/api/v2/requests.json" and self.command == "GET":
            return self.reply(200, {"requests": [ticket(11, "Own open", "open", 501), ticket(12, "Own solved", "solved", 501),
                                                 ticket(13, "Own pending", "pending", 501)]})
        if p == "/api/v2/organizations/77/tickets.json":
            return self.reply(200, {"tickets": [ticket(11, "Own open", "open", 501), ticket(21, "Colleague's", "open", 777),
                                                ticket(22, "Closed", "closed", 501)]})
        if p == "/api/v2/users/501/tickets/ccd.json":
            return self.reply(200, {"tickets": [ticket(31, "In copy", "new", 778, cc=[501]), ticket(13, "Own pending", "pending", 501)]})
        if p == "/api/v2/uploads.json":
            return self.reply(201, {"upload": {"token": "tok-%d" % len(raw), "attachment": {}}})
        if p == "/api/v2/requests.json" and self.command == "POST":
            return self.reply(201, {"request": {"url": "https://desk/api/v2/requests/4242.json", "id": 4242}})
        if p.startswith("/api/v2/requests/") and self.command == "PUT":
            tid = int(p.split("/")[-1].split(".")[0])
            return self.reply(200, {"request": {"url": "https://desk/api/v2/requests/%d.json" % tid, "id": tid}})
        return self.reply(404, {"error": "RecordNotFound"})

    do_GET = do_POST = do_PUT = handle_any

server = ThreadingHTTPServer(("127.0.0.1", 0), Desk)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
