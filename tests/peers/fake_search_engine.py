#!/usr/bin/env python3
"""A loopback search-engine peer with the REST shapes the service uses.

Indices live in memory, seeded from a JSON file:
  {"indices": {"<index>": {"<doc id>": {...source...}}},
   "aliases": {"<alias>": "<index>" or ["<index>", ...]}}

Served:
  GET  /                          cluster information
  PUT  /<index>                   create an index
  PUT  /<index>/_doc/<id>         store a document (also POST)
  GET  /<index>/_doc/<id>         read a document
  GET|POST /<index or alias>/_search
        queries: none, match_all, ids, term (on "_id" or a dotted field);
        "_source" as false, a list of dotted paths or {"includes": [...]};
        "size" (default 10)
  HEAD /<index>                   200 when the index exists, else 404
  PUT  /<index>/_alias/<alias>    add an alias
  PUT  /<index>/_create/<id>      store a new document; 409 when the ID exists
  POST /<index>/_doc              append a document under a made-up ID
  DELETE /<index>/_doc/<id>       remove a document; 404 when absent
  PUT  /_ilm/policy/<name>, PUT /_index_template/<name>
                                  store the body (GET /_fake/state shows them)
  PUT  /_data_stream/<name>       make a data stream (an index of that name)
  PUT  /<i1,i2,...>/_settings     store index settings
  POST /_aliases                  "add" actions
  GET  /_alias/<alias>            {"<index>": {"aliases": {"<alias>": {...}}}}
  POST /<alias or stream>/_rollover
  GET  /_fake/requests            every request received so far (method,
                                  path, headers, body), for assertions
  POST /_fake/fault               {"method": M, "path": P, "status": N,
                                  "delay": seconds, "body": text}: requests
                                  with that method and path (before any
                                  query) wait, then answer so (bad bodies
                                  too); {} clears every fault

Unknown indices answer 404 with an index_not_found_exception and no "hits".
With --user, requests without those Basic credentials answer 401. Prints
"PORT <n>" on its first line of output once it listens.

  fake_search_engine.py [--host A] [--port N] [--data FILE] [--user U --password P]
                        [--cert FILE --key FILE]
"""
import argparse
import base64
import http.server
import json
import threading
import time
import urllib.parse

import peerserve

LOCK = threading.Lock()
INDICES = {}
ALIASES = {}
REQUESTS = []
FAULTS = {}
POLICIES = {}
TEMPLATES = {}
STREAMS = set()
SETTINGS = {}
WRITE_ALIASES = {}
AUTH = None
NEXT_ID = [0]


def resolve(name):
    """The indices behind a name (an index or an alias), or None."""
    if name in INDICES:
        return [name]
    target = ALIASES.get(name)
    if target is None:
        return None
    names = target if isinstance(target, list) else [target]
    return [n for n in names if n in INDICES] or None


def lookup(doc, path):
    """Values at a dotted path, walking into lists."""
    cur = [doc]
    for part in path.split("."):
        nxt = []
        for c in cur:
            if isinstance(c, list):
                c_items = c
            else:
                c_items = [c]
            for item in c_items:
                if isinstance(item, dict) and part in item:
                    nxt.append(item[part])
        cur = nxt
    out = []
    for c in cur:
        out.extend(c if isinstance(c, list) else [c])
    return out


def filter_source(doc, paths):
    """Keeps only the members named by the dotted paths (lists walked into)."""
    if isinstance(doc, list):
        return [filter_source(d, paths) for d in doc]
    if not isinstance(doc, dict):
        return doc
    out = {}
    for key, value in doc.items():
        subs = []
        keep_all = False
        for p in paths:
            head, _, rest = p.partition(".")
            if head == key or head == "*":
                if rest:
                    subs.append(rest)
                else:
                    keep_all = True
        if keep_all:
            out[key] = value
        elif subs and isinstance(value, (dict, list)):
            out[key] = filter_source(value, subs)
    return out


def matches(doc_id, source, query):
    if not query or "match_all" in query:
        return True
    if "ids" in query:
        return doc_id in query["ids"].get("values", [])
    if "term" in query:
        (field, want), = query["term"].items()
        if isinstance(want, dict):
            want = want.get("value")
        if field == "_id":
            return doc_id == want
        return want in lookup(source, field)
    raise ValueError("unknown query " + json.dumps(query))


class Handler(http.server.BaseHTTPRequestHandler):
    def send_json(self, status, doc):
        peerserve.send_json(self, status, doc)

    def not_found(self, name):
        reason = "no such index [%s]" % name
        err = {"type": "index_not_found_exception", "reason": reason, "index": name}
        self.send_json(404, {"error": {"root_cause": [err], **err}, "status": 404})

    def handle_any(self):
        raw = peerserve.read_body(self)
        path = urllib.parse.urlsplit(self.path).path
        with LOCK:
            if not path.startswith("/_fake/"):
                REQUESTS.append({"method": self.command, "path": self.path,
                                 "headers": {k: v for k, v in self.headers.items()},
                                 "body": raw.decode("utf-8", "replace")})
        if AUTH and not path.startswith("/_fake/"):
            if self.headers.get("Authorization") != AUTH:
                self.send_json(401, {"error": {"type": "security_exception",
                                               "reason": "missing authentication credentials"},
                                     "status": 401})
                return
        if path == "/_fake/fault" and self.command == "POST":
            spec = json.loads(raw or b"{}")
            with LOCK:
                if not spec:
                    FAULTS.clear()
                else:
                    FAULTS[(spec["method"], spec["path"])] = spec
            self.send_json(200, {"acknowledged": True})
            return
        with LOCK:
            fault = FAULTS.get((self.command, path))
        if fault:
            time.sleep(fault.get("delay", 0))
            data = fault.get("body", json.dumps({"error": "injected"})).encode()
            self.send_response(fault.get("status", 500))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)
            self.close_connection = True
            return
        try:
            body = json.loads(raw) if raw.strip() else {}
        except ValueError as e:
            self.send_json(400, {"error": {"type": "parse_exception", "reason": str(e)}, "status": 400})
            return
        parts = [urllib.parse.unquote(p) for p in path.split("/") if p]
        with LOCK:
            self.route(parts, body)

    def route(self, parts, body):
        m = self.command
        if not parts and m in ("GET", "HEAD"):
            self.send_json(200, {"name": "fake", "cluster_name": "fake",
                                 "version": {"number": "8.0.0"}, "tagline": "fake search engine"})
        elif parts == ["_fake", "requests"]:
            self.send_json(200, REQUESTS)
        elif parts == ["_fake", "state"]:
            self.send_json(200, {"indices": sorted(INDICES), "aliases": ALIASES, "streams": sorted(STREAMS),
                                 "policies": POLICIES, "templates": TEMPLATES, "settings": SETTINGS,
                                 "documents": INDICES})
        elif len(parts) == 3 and parts[:2] == ["_ilm", "policy"] and m == "PUT":
            POLICIES[parts[2]] = body
            self.send_json(200, {"acknowledged": True})
        elif len(parts) == 2 and parts[0] == "_index_template" and m == "PUT":
            TEMPLATES[parts[1]] = body
            self.send_json(200, {"acknowledged": True})
        elif len(parts) == 2 and parts[0] == "_data_stream" and m == "PUT":
            if parts[1] in INDICES:
                self.send_json(400, {"error": {"type": "resource_already_exists_exception"}, "status": 400})
            else:
                INDICES[parts[1]] = {}
                STREAMS.add(parts[1])
                self.send_json(200, {"acknowledged": True})
        elif len(parts) == 2 and parts[1] == "_settings" and m == "PUT":
            names = parts[0].split(",")
            missing = [n for n in names if n not in INDICES]
            if missing:
                self.not_found(missing[0])
            else:
                for n in names:
                    SETTINGS.setdefault(n, {}).update(body)
                self.send_json(200, {"acknowledged": True})
        elif parts == ["_aliases"] and m == "POST":
            for action in body.get("actions", []):
                add = action["add"]
                ALIASES[add["alias"]] = add["index"]
                if add.get("is_write_index") in (True, "true"):
                    WRITE_ALIASES[add["alias"]] = add["index"]
            self.send_json(200, {"acknowledged": True})
        elif len(parts) == 2 and parts[0] == "_alias" and m == "GET":
            target = ALIASES.get(parts[1])
            if target is None:
                self.send_json(404, {"error": "alias [%s] missing" % parts[1], "status": 404})
            else:
                out = {}
                for n in (target if isinstance(target, list) else [target]):
                    entry = {}
                    if WRITE_ALIASES.get(parts[1]) == n:
                        entry["is_write_index"] = True
                    out[n] = {"aliases": {parts[1]: entry}}
                self.send_json(200, out)
        elif len(parts) == 2 and parts[1] == "_rollover" and m == "POST":
            if resolve(parts[0]) is None:
                self.not_found(parts[0])
            else:
                self.send_json(200, {"acknowledged": True, "rolled_over": True, "old_index": parts[0]})
        elif len(parts) == 1 and m == "HEAD":
            self.send_json(200 if parts[0] in INDICES else 404, {})
        elif len(parts) == 3 and parts[1] == "_alias" and m == "PUT":
            if parts[0] not in INDICES:
                self.not_found(parts[0])
            else:
                ALIASES[parts[2]] = parts[0]
                self.send_json(200, {"acknowledged": True})
        elif len(parts) == 3 and parts[1] == "_create" and m == "PUT":
            name = (resolve(parts[0]) or [parts[0]])[0]
            docs = INDICES.setdefault(name, {})
            if parts[2] in docs:
                err = {"type": "version_conflict_engine_exception",
                       "reason": "[%s]: version conflict, document already exists" % parts[2]}
                self.send_json(409, {"error": {"root_cause": [err], **err}, "status": 409})
            else:
                docs[parts[2]] = body
                self.send_json(201, {"_index": name, "_id": parts[2], "result": "created"})
        elif len(parts) == 2 and parts[1] == "_doc" and m == "POST":
            name = (resolve(parts[0]) or [parts[0]])[0]
            NEXT_ID[0] += 1
            doc_id = "auto-%d" % NEXT_ID[0]
            INDICES.setdefault(name, {})[doc_id] = body
            self.send_json(201, {"_index": name, "_id": doc_id, "result": "created"})
        elif len(parts) == 3 and parts[1] == "_doc" and m == "DELETE":
            names = resolve(parts[0])
            name = names[0] if names else parts[0]
            if names and INDICES[name].pop(parts[2], None) is not None:
                self.send_json(200, {"_index": name, "_id": parts[2], "result": "deleted"})
            else:
                self.send_json(404, {"_index": name, "_id": parts[2], "result": "not_found"})
        elif len(parts) == 1 and m == "PUT":
            INDICES.setdefault(parts[0], {})
            self.send_json(200, {"acknowledged": True, "index": parts[0]})
        elif len(parts) == 3 and parts[1] == "_doc" and m in ("PUT", "POST"):
            name = (resolve(parts[0]) or [parts[0]])[0]
            docs = INDICES.setdefault(name, {})
            result = "updated" if parts[2] in docs else "created"
            docs[parts[2]] = body
            self.send_json(201 if result == "created" else 200,
                           {"_index": name, "_id": parts[2], "result": result})
        elif len(parts) == 3 and parts[1] == "_doc" and m == "GET":
            names = resolve(parts[0])
            name = names[0] if names else None
            if name is None:
                self.not_found(parts[0])
            elif parts[2] not in INDICES[name]:
                self.send_json(404, {"_index": name, "_id": parts[2], "found": False})
            else:
                self.send_json(200, {"_index": name, "_id": parts[2], "found": True,
                                     "_source": INDICES[name][parts[2]]})
        elif len(parts) == 2 and parts[1] == "_search" and m in ("GET", "POST"):
            self.search(parts[0], body)
        else:
            self.send_json(400, {"error": {"type": "illegal_argument_exception",
                                           "reason": "unsupported request %s %s" % (m, self.path)},
                                 "status": 400})

    def search(self, target, body):
        names = resolve(target)
        if names is None:
            self.not_found(target)
            return
        try:
            hits = []
            for name in names:
                for doc_id, source in INDICES[name].items():
                    if matches(doc_id, source, body.get("query")):
                        hits.append((name, doc_id, source))
        except (ValueError, AttributeError) as e:
            self.send_json(400, {"error": {"type": "parsing_exception", "reason": str(e)}, "status": 400})
            return
        spec = body.get("_source", True)
        if isinstance(spec, dict):
            spec = spec.get("includes", True)
        if isinstance(spec, str):
            spec = [spec]
        out = []
        for name, doc_id, source in hits[: int(body.get("size", 10))]:
            hit = {"_index": name, "_id": doc_id, "_score": 1.0}
            if spec is True:
                hit["_source"] = source
            elif spec is not False:
                hit["_source"] = filter_source(source, spec)
            out.append(hit)
        self.send_json(200, {"took": 1, "timed_out": False,
                             "_shards": {"total": 1, "successful": 1, "skipped": 0, "failed": 0},
                             "hits": {"total": {"value": len(hits), "relation": "eq"},
                                      "max_score": 1.0 if hits else None, "hits": out}})

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


def main():
    global AUTH
    p = argparse.ArgumentParser()
    peerserve.add_server_args(p)
    p.add_argument("--data")
    p.add_argument("--user")
    p.add_argument("--password", default="")
    a = p.parse_args()
    if a.data:
        with open(a.data) as f:
            seed = json.load(f)
        INDICES.update(seed.get("indices", {}))
        ALIASES.update(seed.get("aliases", {}))
    if a.user:
        token = base64.b64encode(("%s:%s" % (a.user, a.password)).encode()).decode()
        AUTH = "Basic " + token
    peerserve.serve(Handler, a)


if __name__ == "__main__":
    main()
