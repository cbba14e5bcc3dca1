#!/usr/bin/env python3
"""What a chat turn sends the model at each context window, in one run of one kuvo-ai per window.

For each window (LLM_CONTEXT_SIZE 2048, 4096, 8192 and 16384, the default settings, and
OLLAMA_MAX_CONTEXT=4096 alone) the program starts the binary without accounts and without
MongoDB, in front of a stand-in for Ollama that records every request and answers each with a
reply of 600 characters (a memory extraction with one new fact of about 270 characters, so that
after some turns the extraction shows the model the known memories too). One account sends a
message of a few sentences on a new conversation ("first"), then 20 turns on another
conversation and the same message after them ("after 20"). For the turn's first request it
prints the tools offered, the estimate of what was sent (the server's own token estimate: its
messages plus the tools offered), the window asked for (num_ctx) and whether the user's message
arrived whole; and the same estimate and window for the memory extraction that follows the turn. With --baseline, the same for a second build, one after
the other in the same run, side by side, and whether each turn's first request is the same in
both builds, byte for byte but for the digits of the system prompt (its date and time).

  bench/context_window.py --server build/release/cmd/server/kuvo-ai [--baseline OTHER-BUILD]

Loopback only; the server is stopped with SIGTERM at the end of each window.
"""

import argparse
import http.server
import json
import re
import tempfile
import threading
import time

from loopback_peers import (JsonPeer, free_port, open_websocket, server_env, side_by_side,
                            start_server, stop_server, wait_listening)
from ws_turns import new_conversation, next_text, send_json

MESSAGE = ("Merhaba! Geçen hafta konuştuğumuz proje planını yeniden ele almak istiyorum. Önce bu "
           "paragraftaki kelimeleri sayar mısın? Sonra ekipteki görev dağılımını kısaca özetle; "
           "teslim tarihi ayın yirmisi, ona göre bir öneri de yaz lütfen.")
REPLY = "Cevap: " + "c" * 593
EXTRACTION = "Sen bir bellek yöneticisisin."
WINDOWS = [
    ("2048", {"LLM_CONTEXT_SIZE": "2048"}),
    ("4096", {"LLM_CONTEXT_SIZE": "4096"}),
    ("8192", {"LLM_CONTEXT_SIZE": "8192"}),
    ("16384", {"LLM_CONTEXT_SIZE": "16384"}),
    ("default", {}),
    ("OLLAMA_MAX_CONTEXT 4096", {"OLLAMA_MAX_CONTEXT": "4096"}),
]


def estimate(text):
    """The server's token estimate: 2 points a character below U+0080, 3 below U+2E80, 6 above;
    six points a token, rounded up."""
    points = sum(2 if ord(c) < 0x80 else 3 if ord(c) < 0x2E80 else 6 for c in text)
    return (points + 5) // 6


def encode(value):
    """JSON as the server writes it: keys sorted, no blanks, <, > and & escaped."""
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text


def sent_cost(body):
    """The estimate of a chat request: each message's content plus 4, and the tools offered."""
    cost = sum(estimate(m.get("content", "")) + 4 for m in body.get("messages", []))
    tools = ""
    for t in body.get("tools", []):
        f = t["function"]
        tools += f["name"] + "\n" + f.get("description", "") + "\n"
        if f.get("parameters"):
            tools += encode(f["parameters"])
        tools += "\n"
    return cost + (estimate(tools) if tools else 0)


class Recorder(JsonPeer):
    """Answers the model list, records every chat request and answers it with REPLY."""

    requests = []
    lock = threading.Lock()

    def do_GET(self):
        self.reply(b'{"models":[{"name":"m:latest","size":1,'
                   b'"modified_at":"2024-01-01T00:00:00Z"}]}')

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        with Recorder.lock:
            Recorder.requests.append(body)
            n = len(Recorder.requests)
        # The extraction after each turn stores one fact, so that later ones show the model
        # the known memories as well.
        content = REPLY
        if is_extraction(body):
            content = json.dumps([{"action": "new", "kind": "long_term", "importance": 0.8,
                                   "content": f"Kullanıcı bilgisi {n}: " + "b" * 250,
                                   "targetId": ""}])
        lines = [{"model": "m", "message": {"role": "assistant", "content": content},
                  "done": False},
                 {"model": "m", "message": {"role": "assistant", "content": ""}, "done": True,
                  "done_reason": "stop", "prompt_eval_count": 10, "eval_count": 5}]
        data = b"".join(json.dumps(line).encode() + b"\n" for line in lines)
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def comparable(body):
    """The request as text, with the digits of its system prompt (the date and time) masked."""
    b = json.loads(json.dumps(body))
    if b.get("messages") and b["messages"][0].get("role") == "system":
        b["messages"][0]["content"] = re.sub(r"\d", "#", b["messages"][0]["content"])
    return json.dumps(b, sort_keys=False)


def is_extraction(body):
    msgs = body.get("messages", [])
    return bool(msgs) and msgs[0].get("content", "").startswith(EXTRACTION)


def turn(sock, conv, rid, text):
    """Sends one message and reads the turn's frames until it is idle again; its final status."""
    send_json(sock, {"type": "text.message", "id": rid, "conversationId": conv,
                     "payload": {"text": text}})
    status = None
    while True:
        f = next_text(sock, 60)
        if f is None:
            raise RuntimeError(f"no answer to {rid}")
        if f.get("replyTo") != rid:
            continue
        p = f.get("payload") or {}
        if f["type"] == "assistant.text.final":
            status = p.get("status")
        if f["type"] == "error" and status is None:
            status = "error " + p.get("code", "")
        if f["type"] == "conversation.state" and p.get("state") == "IDLE":
            return status


def measured(sock, port, conv, rid):
    """The turn of MESSAGE: its first chat request and its memory extraction, as rows."""
    with Recorder.lock:
        start = len(Recorder.requests)
    status = turn(sock, conv, rid, MESSAGE)
    deadline = time.monotonic() + 5
    while True:
        with Recorder.lock:
            mine = Recorder.requests[start:]
        chats = [b for b in mine if not is_extraction(b)]
        learned = [b for b in mine
                   if is_extraction(b) and MESSAGE[:40] in b["messages"][-1]["content"]]
        if learned or status != "complete" or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    row = {"status": status}
    if chats:
        b = chats[0]
        row["body"] = comparable(b)
        row.update(tools=len(b.get("tools", [])), cost=sent_cost(b),
                   window=b.get("options", {}).get("num_ctx"),
                   whole=any(m.get("role") == "user" and m.get("content") == MESSAGE
                             for m in b["messages"]))
    if learned:
        row.update(learn_cost=sent_cost(learned[0]),
                   learn_window=learned[0].get("options", {}).get("num_ctx"))
    return row


def measure_window(binary, extra):
    Recorder.requests = []
    fake = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=fake.serve_forever, daemon=True).start()
    port = free_port()
    work = tempfile.mkdtemp(prefix="kuvo-bench-")
    env = server_env(port, fake, work)
    env.update(extra)
    proc = start_server(binary, env, work)
    try:
        wait_listening(port)
        sock = open_websocket(port, "/ws", [("X-Kuvo-User", "olcum")], timeout=60)
        first = measured(sock, port, new_conversation(port, "olcum", "ilk"), "first")
        conv = new_conversation(port, "olcum", "uzun")
        for i in range(20):
            turn(sock, conv, f"h{i}", f"Soru {i}: " + "s" * 280)
        later = measured(sock, port, conv, "after")
        sock.close()
        return {"first": first, "after 20": later}
    finally:
        stop_server(proc)
        fake.shutdown()


def measure(binary, args):
    return {name: measure_window(binary, extra) for name, extra in WINDOWS}


def cell(row):
    if "cost" not in row:
        return f"no model request ({row.get('status')})"
    learn = (f"{row['learn_cost']}/{row['learn_window']}" if "learn_cost" in row else "-")
    return (f"tools {row['tools']:2d}  sent {row['cost']:5d} / num_ctx {row['window']}  "
            f"message whole: {'yes' if row['whole'] else 'NO '}  extraction {learn}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    args, runs = side_by_side(ap, measure)
    for name, _ in WINDOWS:
        print(f"window {name}")
        for case in ("first", "after 20"):
            for build, run in runs.items():
                print(f"  {case:8s} {build:8s} {cell(run[name][case])}")
            if "baseline" in runs:
                this, base = runs["this"][name][case], runs["baseline"][name][case]
                same = this.get("body") == base.get("body")
                print(f"  {case:8s} the same request in both builds (date masked): "
                      f"{'yes' if same else 'no'}")


if __name__ == "__main__":
    main()
