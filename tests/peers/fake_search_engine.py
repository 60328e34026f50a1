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
  GET|POST /<index or alias>/_search, POST /_search (with "pit")
        queries: match_all, ids, term, terms, match, match_phrase, range
        (numbers, RFC 3339 times, "now-100m"), exists, bool (must, filter,
        should, must_not) and nested (full paths, nested inside nested,
        inner_hits with "size" and full-path "_source" includes); a field
        "X.keyword" is X compared exactly;
        "_source" as false, a list of dotted paths or {"includes": [...]};
        "size" (default 10), "from", "sort", "search_after"; a search with a
        point in time answers a fresh "pit_id" (the old one is gone) and
        sorts on the sort values and then on a per-document tie-breaker;
        "aggs": a terms aggregation ("field", "size", "include" list) with
        a top_hits sub-aggregation ("size", "sort", "_source")
  POST /<index or alias>/_pit?keep_alive=1m   {"id": ...}; unknown or
                                  expired ids answer 404 to a search
  POST /_fake/expire              expires every point in time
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
                                  "delay": seconds, "body": text, "skip": n}:
                                  requests with that method and path (before
                                  any query), after the first n, wait, then
                                  answer so (bad bodies too); {} clears
                                  every fault

Unknown indices answer 404 with an index_not_found_exception and no "hits".
With --user, requests without those Basic credentials answer 401. Prints
"PORT <n>" on its first line of output once it listens.

  fake_search_engine.py [--host A] [--port N] [--data FILE] [--user U --password P]
                        [--cert FILE --key FILE]
"""
import argparse
import base64
import calendar
import datetime
import re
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
PITS = {}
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
        # Members left with nothing are dropped, as the engine does.
        kept = [filter_source(d, paths) for d in doc]
        return [d for d in kept if d != {}]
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


NOW = time.time


def parse_time(text):
    """An RFC 3339 time or "now[+-]N<unit>" as integer nanoseconds, or None."""
    if not isinstance(text, str):
        return None
    m = re.fullmatch(r"now(?:([+-])(\d+)([smhdw]))?", text)
    if m:
        t = int(NOW() * 1e9)
        if m.group(1):
            unit = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800}[m.group(3)]
            delta = int(m.group(2)) * unit * 10**9
            t = t + delta if m.group(1) == "+" else t - delta
        return t
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)", text)
    if not m:
        return None
    base = datetime.datetime(*[int(g) for g in m.groups()[:6]], tzinfo=datetime.timezone.utc)
    secs = calendar.timegm(base.timetuple())
    nanos = int((m.group(7) or "0").ljust(9, "0"))
    zone = m.group(8)
    if zone != "Z":
        offset = (int(zone[1:3]) * 3600 + int(zone[4:6]) * 60) * (1 if zone[0] == "+" else -1)
        secs -= offset
    return secs * 10**9 + nanos


def tokens(v):
    return re.findall(r"[a-z0-9]+", str(v).lower())


class Ctx:
    """Where a query runs: the document, and inside a nested query the
    member at `prefix` whose fields are named by full paths."""

    def __init__(self, doc_id, root, prefix="", obj=None):
        self.doc_id, self.root, self.prefix, self.obj = doc_id, root, prefix, obj

    def values(self, field):
        if field.endswith(".keyword"):
            field = field[: -len(".keyword")]
        if self.prefix and field.startswith(self.prefix + "."):
            return lookup(self.obj, field[len(self.prefix) + 1:])
        return lookup(self.root, field)


def one_field(spec):
    (field, arg), = spec.items()
    return field, arg


def compare_key(v):
    t = parse_time(v)
    if t is not None:
        return (0, t)
    if isinstance(v, bool):
        return (1, int(v))
    if isinstance(v, (int, float)):
        return (1, v)
    return (2, str(v))


def in_range(v, bounds):
    key = compare_key(v)
    for op, b in bounds.items():
        if op not in ("gte", "gt", "lte", "lt"):
            continue
        bk = compare_key(b)
        if bk[0] != key[0]:
            try:
                bk, key2 = (1, float(b)), (1, float(v))
            except (TypeError, ValueError):
                return False
        else:
            key2 = key
        if op == "gte" and not key2 >= bk or op == "gt" and not key2 > bk or \
           op == "lte" and not key2 <= bk or op == "lt" and not key2 < bk:
            return False
    return True


def matches(ctx, query, index):
    """(whether the query holds, the inner hits it found by name)."""
    if not query or "match_all" in query:
        return True, {}
    if "ids" in query:
        return ctx.doc_id in query["ids"].get("values", []), {}
    if "term" in query:
        field, want = one_field(query["term"])
        if isinstance(want, dict):
            want = want.get("value")
        if field == "_id":
            return ctx.doc_id == want, {}
        return want in ctx.values(field), {}
    if "terms" in query:
        field, wants = one_field(query["terms"])
        return any(v in wants for v in ctx.values(field)), {}
    if "match" in query or "match_phrase" in query:
        kind = "match" if "match" in query else "match_phrase"
        field, want = one_field(query[kind])
        if isinstance(want, dict):
            want = want.get("query")
        want_t = tokens(want)
        for v in ctx.values(field):
            have = tokens(v)
            if kind == "match" and set(want_t) & set(have):
                return True, {}
            if kind == "match_phrase" and want_t and any(
                    have[i:i + len(want_t)] == want_t for i in range(len(have) - len(want_t) + 1)):
                return True, {}
        return False, {}
    if "range" in query:
        field, bounds = one_field(query["range"])
        return any(in_range(v, bounds) for v in ctx.values(field)), {}
    if "exists" in query:
        return bool(ctx.values(query["exists"]["field"])), {}
    if "bool" in query:
        # Each occurrence takes one clause or a list of them.
        b = {k: (v if isinstance(v, list) else [v]) for k, v in query["bool"].items()}
        inner = {}
        for q in b.get("must", []) + b.get("filter", []):
            ok, ih = matches(ctx, q, index)
            if not ok:
                return False, {}
            inner.update(ih)
        for q in b.get("must_not", []):
            if matches(ctx, q, index)[0]:
                return False, {}
        should = b.get("should", [])
        if should:
            found = False
            for q in should:
                ok, ih = matches(ctx, q, index)
                if ok:
                    found = True
                    inner.update(ih)
            if not found and not (b.get("must") or b.get("filter")):
                return False, {}
        return True, inner
    if "nested" in query:
        n = query["nested"]
        path = n["path"]
        members = [m for m in ctx.values(path) if isinstance(m, dict)]
        found = []
        for offset, member in enumerate(members):
            ok, ih = matches(Ctx(ctx.doc_id, ctx.root, path, member), n.get("query"), index)
            if ok:
                found.append((offset, member, ih))
        if not found:
            return False, {}
        spec = n.get("inner_hits")
        if spec is None:
            return True, {}
        entries = []
        for offset, member, ih in found[: spec.get("size", 3)]:
            source = member
            includes = spec.get("_source", {}).get("includes") if isinstance(spec.get("_source"), dict) else None
            if includes:
                rel = [i[len(path) + 1:] for i in includes if i.startswith(path + ".")]
                source = filter_source(member, rel)
            entry = {"_index": index, "_id": ctx.doc_id, "_nested": {"field": path, "offset": offset},
                     "_score": 1.0, "_source": source}
            if ih:
                entry["inner_hits"] = ih
            entries.append(entry)
        name = spec.get("name", path)
        return True, {name: {"hits": {"total": {"value": len(found), "relation": "eq"}, "max_score": 1.0,
                                      "hits": entries}}}
    raise ValueError("unknown query " + json.dumps(query))


def sort_specs(sort):
    """[(field, order, formatted)] of a "sort" member."""
    out = []
    for entry in sort or []:
        if isinstance(entry, str):
            out.append((entry, "asc", False))
        else:
            field, opts = one_field(entry)
            if isinstance(opts, str):
                opts = {"order": opts}
            out.append((field, opts.get("order") or "asc", bool(opts.get("format"))))
    return out


def sort_value(source, field, formatted):
    vals = lookup(source, field[: -len(".keyword")] if field.endswith(".keyword") else field)
    if not vals:
        return None
    v = vals[0]
    t = parse_time(v)
    if t is not None and not formatted:
        return t // 10**6  # a date without a format sorts and answers as milliseconds
    return v


def sort_hits(hits, specs):
    """Sorts (name, id, source, seq) tuples by the specs, missing values last."""
    for field, order, formatted in reversed(specs):
        present = [h for h in hits if sort_value(h[2], field, formatted) is not None]
        missing = [h for h in hits if sort_value(h[2], field, formatted) is None]
        present.sort(key=lambda h: compare_key(sort_value(h[2], field, formatted)), reverse=(order == "desc"))
        hits = present + missing
    return hits


def after(values, marker, specs):
    """Whether sort values come after the search_after marker."""
    for i, (v, m) in enumerate(zip(values, marker)):
        order = specs[i][1] if i < len(specs) else "asc"
        a = compare_key(v)
        if isinstance(m, str) and a[0] == 1:
            try:
                m = float(m)
            except ValueError:
                pass
        b = compare_key(m)
        if a == b:
            continue
        return a > b if order == "asc" else a < b
    return False


def hit_of(name, doc_id, source, spec):
    hit = {"_index": name, "_id": doc_id, "_score": 1.0}
    if isinstance(spec, dict):
        spec = spec.get("includes", True)
    if isinstance(spec, str):
        spec = [spec]
    if spec is True or spec is None:
        hit["_source"] = source
    elif spec is not False:
        hit["_source"] = filter_source(source, spec)
    return hit


def aggregate(aggs, hits):
    out = {}
    for name, spec in (aggs or {}).items():
        terms = spec["terms"]
        field = terms["field"]
        include = terms.get("include")
        buckets = {}
        for h in hits:
            for v in lookup(h[2], field[: -len(".keyword")] if field.endswith(".keyword") else field):
                if include is not None and isinstance(include, list) and v not in include:
                    continue
                buckets.setdefault(v, []).append(h)
        ordered = sorted(buckets.items(), key=lambda kv: (-len(kv[1]), str(kv[0])))
        size = terms.get("size", 10)
        result = []
        for key, members in ordered[:size]:
            bucket = {"key": key, "doc_count": len(members)}
            for sub, subspec in (spec.get("aggs") or spec.get("aggregations") or {}).items():
                top = subspec["top_hits"]
                specs = sort_specs(top.get("sort"))
                chosen = sort_hits(list(members), specs)[: top.get("size", 3)]
                entries = []
                for h in chosen:
                    e = hit_of(h[0], h[1], h[2], top.get("_source", True))
                    e["_score"] = None
                    e["sort"] = [sort_value(h[2], f, fm) for f, _, fm in specs]
                    entries.append(e)
                bucket[sub] = {"hits": {"total": {"value": len(members), "relation": "eq"},
                                        "max_score": None, "hits": entries}}
            result.append(bucket)
        out[name] = {"doc_count_error_upper_bound": 0,
                     "sum_other_doc_count": sum(len(m) for _, m in ordered[size:]), "buckets": result}
    return out


def keep_alive_seconds(text):
    m = re.fullmatch(r"(\d+)([smh])", text or "1m")
    return int(m.group(1)) * {"s": 1, "m": 60, "h": 3600}[m.group(2)] if m else 60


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
            if fault and fault.get("skip", 0) > 0:
                fault["skip"] -= 1
                fault = None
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
        elif parts == ["_fake", "expire"]:
            for pit in PITS.values():
                pit["expires"] = 0
            self.send_json(200, {"acknowledged": True})
        elif parts == ["_search"] and m in ("GET", "POST"):
            self.search(None, body)
        elif len(parts) == 2 and parts[1] == "_pit" and m == "POST":
            names = resolve(parts[0])
            if names is None:
                self.not_found(parts[0])
            else:
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                NEXT_ID[0] += 1
                pit_id = "pit-%d" % NEXT_ID[0]
                PITS[pit_id] = {"names": names, "ka": keep_alive_seconds(query.get("keep_alive", ["1m"])[0]),
                                "expires": 0}
                PITS[pit_id]["expires"] = NOW() + PITS[pit_id]["ka"]
                self.send_json(200, {"id": pit_id})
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
        pit = body.get("pit")
        pit_id = None
        if pit is not None:
            entry = PITS.get(pit.get("id"))
            if target is not None or entry is None or entry["expires"] < NOW():
                err = {"type": "search_context_missing_exception",
                       "reason": "No search context found for id [%s]" % pit.get("id")}
                self.send_json(404, {"error": {"root_cause": [err], **err}, "status": 404})
                return
            names = entry["names"]
            # A fresh id for the next page; the old one is gone.
            del PITS[pit["id"]]
            NEXT_ID[0] += 1
            pit_id = "pit-%d" % NEXT_ID[0]
            entry["expires"] = NOW() + keep_alive_seconds(pit.get("keep_alive"))
            PITS[pit_id] = entry
        else:
            names = resolve(target) if target else None
            if names is None:
                self.not_found(target or "_all")
                return
        try:
            hits, inner = [], {}
            seq = 0
            for name in names:
                for doc_id, source in INDICES[name].items():
                    seq += 1
                    ok, ih = matches(Ctx(doc_id, source), body.get("query"), name)
                    if ok:
                        hits.append((name, doc_id, source, seq))
                        inner[(name, doc_id)] = ih
        except (ValueError, AttributeError, KeyError, TypeError) as e:
            self.send_json(400, {"error": {"type": "parsing_exception", "reason": str(e)}, "status": 400})
            return
        specs = sort_specs(body.get("sort"))
        if specs:
            # Stable: equal values stay in document order, the order of the
            # point in time's tie-breaker.
            hits = sort_hits(hits, specs)
        def values(h):
            vals = [sort_value(h[2], f, fm) for f, _, fm in specs]
            return vals + [h[3]] if pit is not None else vals
        marker = body.get("search_after")
        if marker is not None:
            hits = [h for h in hits if after(values(h), marker, specs)]
        start = int(body.get("from", 0))
        out = []
        for h in hits[start: start + int(body.get("size", 10))]:
            hit = hit_of(h[0], h[1], h[2], body.get("_source", True))
            if inner.get((h[0], h[1])):
                hit["inner_hits"] = inner[(h[0], h[1])]
            if specs:
                hit["sort"] = values(h)
                hit["_score"] = None
            out.append(hit)
        answer = {"took": 1, "timed_out": False,
                  "_shards": {"total": 1, "successful": 1, "skipped": 0, "failed": 0},
                  "hits": {"total": {"value": len(hits), "relation": "eq"},
                           "max_score": 1.0 if hits else None, "hits": out}}
        if pit_id is not None:
            answer["pit_id"] = pit_id
        aggs = body.get("aggs") or body.get("aggregations")
        if aggs:
            answer["aggregations"] = aggregate(aggs, hits)
        self.send_json(200, answer)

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
