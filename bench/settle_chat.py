#!/usr/bin/env python3
"""Uploads and chat messages as kinds of bench/settle_faults.py: each told as it ended, on a
database that cuts, loses replies, holds writes and stalls.

Usage (loopback only), as settle_faults.py, whose options it takes:
  bench/settle_chat.py FIXTURE LABEL=path/to/kuvo-ai [LABEL=path/to/kuvo-ai ...]
      [--kinds upload,chat] [--writes N] [--workers W] [--hold-for S] ...

The kinds added here, beside settle_faults.py's own (any of them can run together):
  upload  POST /api/knowledge/documents of a text of its own, whose first line (the document's
          title) is the marker. After each phase it also prints the documents still "indexing"
          and the chunks whose document is gone, read straight from the database, once the
          server has had up to --settle seconds (20) to settle what it settles in the
          background: what a write that landed late left, or a document it could not finish.
  chat    "text.message" of its own on /ws (the marker is its text and its frame id), in
          conversations of 20 messages of the worker's user. Mapped on settle_faults.py's answers:
          a turn that ran (its "assistant.text.final" came) 200; "mesaj kaydedilemedi" 500;
          "mesajın (or yanıtın) kaydedilip kaydedilmediği bilinmiyor" 503 saying so; the history
          not read (the message is kept) 409; the socket lost before the turn ended, 503 saying
          the outcome is unknown (the client cannot know it). For --hang-ups (3 %) of the
          messages whose reply was stored (no error frame of the reply came) the client goes
          away as the turn ends, as if it never saw how, so that the resend phase sends the
          message again with its frame id, as such a client does. After each phase it also
          prints the messages answered by more than one stored reply, and the messages the model
          was asked to answer more than once (a reply whose fate was unknown and that was not
          found stored is asked for again).

Both kinds also print the writes told failed on every send that are stored: a write told failed
after an earlier send of it was told unknown (or saved, to a client that never saw it) may have
been kept by that earlier send, which the server answering the later one cannot know.

The model stand-in answers every turn at once with "Tamam." (and memory learning with nothing).
"""
import collections
import http.server
import json
import random
import sys
import threading
import time

import db_peers
import settle_faults
from db_peers import distinct
from loopback_peers import Tags, open_websocket
from settle_faults import Kind, listed, replies, send_message


# ---- A model that answers every turn at once ----

class ChatModel(Tags):
    """The model list of loopback_peers' stand-in; besides, POST /api/chat streams "Tamam." and
    answers a chat that asks for no stream (memory learning) with an empty list. `asked` counts,
    per chat message (the last user message of the request), the turns that asked the model for
    it."""
    asked = collections.Counter()
    lock = threading.Lock()

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        if self.path != "/api/chat" or body.get("stream") is False:
            self.reply(json.dumps({"model": "m", "message": {"role": "assistant", "content": "[]"},
                                   "done": True}).encode())
            return
        said = [m.get("content", "") for m in body.get("messages") or [] if m.get("role") == "user"]
        with ChatModel.lock:
            ChatModel.asked[said[-1] if said else ""] += 1
        lines = [{"model": "m", "message": {"role": "assistant", "content": "Tamam."},
                  "done": False},
                 {"model": "m", "message": {"role": "assistant", "content": ""}, "done": True,
                  "prompt_eval_count": 3, "eval_count": 1}]
        self.reply(b"".join(json.dumps(line).encode() + b"\n" for line in lines),
                   "application/x-ndjson")

    def reply(self, data, kind="application/json"):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def start_chat_model():
    fake = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ChatModel)
    threading.Thread(target=fake.serve_forever, daemon=True).start()
    return fake


# ---- Uploads ----

class Heard(Kind):
    """Keeps what every send of a write was told. A write told failed after an earlier send of
    it was told saved or unknown may be kept by that earlier send: "told failed on every send,
    stored" counts only writes that no answer left open."""

    def __init__(self):
        self.heard = collections.defaultdict(list)  # marker -> outcomes, in order

    def hear(self, marker, got):
        self.heard[marker].append(settle_faults.outcome(*got))
        return got

    def failed_every_time(self, stored):
        return sum(1 for m, told in self.heard.items() if stored[m] > 0 and set(told) == {"failed"})


class Upload(Heard):
    name = "upload"

    def send(self, client, marker, i):
        return self.hear(marker, client.call(
            "POST", "/api/knowledge/documents",
            {"text": f"{marker}\n\nKargo iade süresi {i} gündür ({marker})."}))

    def stored(self, port, users):
        # What is left to settle is given its time first: a document "indexing" and chunks
        # without their document after it are left for good (until the next start).
        t0 = time.monotonic()
        while True:
            indexing = sum(1 for u in users for s in listed(port, u, "/api/knowledge/documents",
                                                           "status") if s == "indexing")
            docs = set(distinct(OPTIONS.db_port, OPTIONS.database, "knowledge_documents", "_id"))
            orphans = sum(1 for d in distinct(OPTIONS.db_port, OPTIONS.database,
                                              "knowledge_chunks", "documentId") if d not in docs)
            if (indexing == 0 and orphans == 0) or time.monotonic() - t0 > OPTIONS.settle:
                break
            time.sleep(0.5)
        titles = collections.Counter(t for u in users
                                     for t in listed(port, u, "/api/knowledge/documents", "title"))
        print(f"{'':10} {self.name:14} told failed on every send, stored "
              f"{self.failed_every_time(titles)}; indexing {indexing}, documents of orphan chunks "
              f"{orphans} ({time.monotonic() - t0:.0f} s after the faults)", flush=True)
        return titles


# ---- Chat ----

UNKNOWN = "kaydedilip kaydedilmediği bilinmiyor"


def answer(status, message=""):
    return status, json.dumps({"error": {"message": message}}).encode()


def turn(sock, frame_id, conv, text, hang_up):
    """Sends one text.message and reads until its turn ended, as settle_faults.py's answer."""
    send_message(sock, frame_id, conv, text)
    ran = unknown = failed = False
    for kind, payload in replies(sock, frame_id):
        if kind == "assistant.text.final":
            ran = True
        elif kind == "error":
            message = payload.get("message", "")
            if payload.get("code") == "busy":
                return "busy"
            if not ran:
                if UNKNOWN in message:
                    return answer(503, message)
                if message == "konuşma geçmişi okunamadı":
                    return answer(409, message)
                return answer(500, message)
            unknown = unknown or UNKNOWN in message
            failed = failed or payload.get("code") == "internal"
        elif kind == "conversation.state" and payload.get("state") == "IDLE" and ran:
            # A reply whose fate is unknown is sent again as the message would be.
            if unknown or failed:
                return answer(503, "yanıtın " + UNKNOWN) if unknown else (200, b"{}")
            # A stored reply (no word of it failing came) that the client goes away without.
            return None if hang_up else (200, b"{}")
    return None


class Chat(Heard):
    name = "chat"
    per_conversation = 20

    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()
        self.rng = random.Random(62)
        # Each user is one worker's, touched by that worker's thread only.
        self.socks = {}  # user -> its socket
        self.convs = {}  # user -> its conversation ids, newest last
        self.begun = collections.Counter()  # user -> messages begun
        self.where = {}  # marker -> its conversation
        self.hung = set()  # markers whose client went away once

    def conversation(self, client):
        for _ in range(50):
            status, body = client.call("POST", "/api/conversations", {})
            if status == 201:
                return json.loads(body)["conversation"]["id"]
            time.sleep(0.2)
        raise SystemExit(f"chat: no conversation ({status})")

    def send(self, client, marker, i):
        user = client.user
        if marker not in self.where:
            if self.begun[user] % self.per_conversation == 0:
                self.convs.setdefault(user, []).append(self.conversation(client))
            self.begun[user] += 1
            self.where[marker] = self.convs[user][-1]
        with self.lock:
            hang_up = marker not in self.hung and self.rng.random() < OPTIONS.hang_ups
        if hang_up:
            self.hung.add(marker)
        for _ in range(100):
            sock = self.socks.get(user)
            try:
                if sock is None:
                    sock = open_websocket(client.port, headers=[("X-Kuvo-User", user)])
                    sock.settimeout(60)
                    self.socks[user] = sock
                got = turn(sock, marker, self.where[marker], marker, hang_up)
            except (OSError, ValueError):
                got = None
            if got == "busy":
                time.sleep(0.05)
                continue
            if got is None:
                # The client never saw how its turn ended: as far as it knows, its message's fate
                # is unknown, and it sends it again.
                self.socks.pop(user, None)
                if sock is not None:
                    sock.close()
                return self.hear(marker, answer(503, "bağlantı koptu; " + UNKNOWN))
            return self.hear(marker, got)
        return self.hear(marker, answer(503, "busy"))

    def stored(self, port, users):
        messages, replies = collections.Counter(), collections.Counter()
        for u in users:
            for conv in self.convs.get(u, []):
                last = None
                for m in json.loads(db_peers.Client(port, u).call(
                        "GET", f"/api/conversations/{conv}/messages?limit=200")[1])["items"]:
                    if m["role"] == "user":
                        last = m["content"]
                        messages[last] += 1
                    elif last is not None:
                        replies[last] += 1
        mine = set(messages)
        print(f"{'':10} {self.name:14} told failed on every send, stored "
              f"{self.failed_every_time(messages)}; answered by two replies or more "
              f"{sum(1 for c in replies.values() if c > 1)}, asked of the model twice or more "
              f"{sum(1 for m, c in ChatModel.asked.items() if m in mine and c > 1)}", flush=True)
        return messages


settle_faults.KINDS.update({k.name: k for k in (Upload, Chat)})
OPTIONS = None


def bench(label, binary, upstream_port, args):
    global OPTIONS
    OPTIONS = args
    args.db_port = upstream_port
    ChatModel.asked.clear()
    return settle_faults.bench(label, binary, upstream_port, args)


def start_db_server(binary, label, proxy, prefix, env=None):
    """settle_faults.py's server, with a model that answers: the chat needs one, the other kinds
    do not mind one."""
    proc, port, fake = db_peers.start_db_server(binary, label, proxy, prefix,
                                                fake=start_chat_model(), env=env)
    OPTIONS.database = proc.database
    return proc, port, fake


settle_faults.start_db_server = start_db_server


def options(ap):
    settle_faults.options(ap)
    ap.set_defaults(kinds=["upload", "chat"])
    ap.add_argument("--settle", type=float, default=20.0)
    ap.add_argument("--hang-ups", type=float, default=0.03)


if __name__ == "__main__":
    sys.exit(db_peers.each_binary(bench, options))
