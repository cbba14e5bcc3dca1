#!/usr/bin/env python3
"""What a chat turn sends the model at each context window, in one run of one kuvo-ai per window.

For each window (LLM_CONTEXT_SIZE 2048, 4096, 8192 and 16384, the default settings, and
OLLAMA_MAX_CONTEXT=2048 and =4096 alone) the program starts the binary twice, without MongoDB,
in front of a stand-in for Ollama that records every request and answers each with a reply of
600 characters, and every embedding with one constant vector, so that everything stored matches
every question.

The first start is without accounts and without embeddings, and its extraction after each turn
stores one new fact of about 270 characters, so that after some turns the extraction shows the
model the known memories too. One account sends a message of a few sentences on a new
conversation ("first"), then 20 turns on another conversation and the same message after them
("after 20"), then, on a new conversation, a message whose answer is three tool calls at once
("tools": text.stats of 9,600 characters, calc.eval, text.stats of 2,400), after whose results
the model answers in text.

The second start has KUVO_API_KEY, accounts on and an embedding model: the caller is the
administrator `local`. Before the turns it stores five memories of about 280 characters and a
document of about 4,000 characters, all sharing words with the message, and a persona profile
of 1,000 characters of instructions given to `local`; its extraction learns nothing, so what is
recalled stays those. Then the same message on a new conversation ("first +recall"), after 10
turns ("after 10 +recall") and the tool turn ("tools +recall").

Two more starts ask the same first message of a user with three short memories sharing words
with it ("first +memories"), and of the same user with the document as well ("first +memories
+document"), to show which recalled items a window gives.

For every generation of a turn it prints the tools offered, the tools the system prompt names
(and any of them the request does not offer), the estimate of what was sent (the
server's own token estimate: its messages plus the tools offered) against the window asked for
(num_ctx) and what the window leaves beside it (plain num_ctx - estimate, the answer's reserve
not taken off), whether the user's message arrived whole, the history messages kept, the
memory and knowledge text in the system prompt (characters of the recalled facts and of the
passages), whether the profile is there, and, once the turn holds tool calls, whether every
result follows its own call and every call has its result; then the turn's status (with the
error's code and message when it failed) and the estimate and window of the memory extraction
that follows. With --baseline, the same for a second build, one after the other in the same run,
side by side, and whether each turn's requests are the same in both builds, byte for byte but
for the digits of the system prompt (its date and time).

  bench/context_window.py --server build/release/cmd/server/kuvo-ai [--baseline OTHER-BUILD]

Loopback only; the server is stopped with SIGTERM at the end of each start.
"""

import argparse
import http.client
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
    ("OLLAMA_MAX_CONTEXT 2048", {"OLLAMA_MAX_CONTEXT": "2048"}),
    ("OLLAMA_MAX_CONTEXT 4096", {"OLLAMA_MAX_CONTEXT": "4096"}),
]

# The tool turn: the model answers this message with three calls at once, long arguments
# included, and answers in text once it has their results.
TOOL_MESSAGE = ("Proje planındaki metnin kelimelerini say, görev dağılımı için (1250*3)/4 + "
                "sqrt(16) hesapla ve kısa özetin istatistiğini de ver lütfen.")
LONG_TEXT = ("Proje planı: ekip görevleri dağıtır, teslim tarihi ayın yirmisidir. " * 200)[:9600]
SHORT_TEXT = ("Özet: görev dağılımı ve teslim planı gözden geçirildi. " * 60)[:2400]
TOOL_CALLS = [
    {"function": {"name": "text.stats", "arguments": {"text": LONG_TEXT}}},
    {"function": {"name": "calc.eval", "arguments": {"expression": "(1250*3)/4 + sqrt(16)"}}},
    {"function": {"name": "text.stats", "arguments": {"text": SHORT_TEXT, "topWords": 5}}},
]

# What the second start stores before its turns: each shares words with MESSAGE.
API_KEY = "olcum-anahtari"
MEMORIES = [
    f"Kullanıcının proje planında teslim tarihi ayın yirmisi; ekipteki görev dağılımını "
    f"{who} üstleniyor ve haftalık toplantıda kelimeleri tek tek gözden geçiriyor. " + "p" * 120
    for who in ("Ayşe", "Mehmet", "Zeynep", "Can", "Elif")
]
DOCUMENT = ("Proje planı ve görev dağılımı\n\n" + "".join(
    f"Bölüm {i}: Ekipteki görev dağılımı, teslim tarihi ayın yirmisi olan proje planına göre "
    f"yeniden ele alınır; her hafta kelimeleri sayılan bir özet yazılır ve öneriler "
    f"toplanır. " + "d" * 80 + "\n\n" for i in range(1, 17)))
SHORT_MEMORIES = [
    "Kullanıcının proje planında teslim tarihi ayın yirmisi.",
    "Kullanıcı ekipteki görev dağılımını haftalık toplantıda gözden geçirir.",
    "Kullanıcı öneriyi kısa bir paragraf olarak ister.",
]
PROFILE = ("Kullanıcıyla her zaman kısa ve net cümlelerle konuş; proje planı, görev dağılımı ve "
           "teslim tarihi sorularında önce özet ver, sonra ayrıntıya in. " * 8)[:1000]
HISTORY = {"plain": 20, "recall": 10}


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
    """Answers the model list and every embedding (one constant vector), records every chat
    request and answers it with REPLY; the first chat request of the tool turn gets the three
    calls instead."""

    requests = []
    lock = threading.Lock()
    learns = True      # the extraction stores a new fact (else it learns nothing)
    called = False     # the tool turn's calls were answered already

    def do_GET(self):
        self.reply(b'{"models":[{"name":"m:latest","size":1,'
                   b'"modified_at":"2024-01-01T00:00:00Z"}]}')

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if self.path.startswith("/api/embed"):
            self.reply(b'{"model":"e","embeddings":[[0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5]]}')
            return
        with Recorder.lock:
            Recorder.requests.append(body)
            n = len(Recorder.requests)
            calls = (not is_extraction(body) and not Recorder.called
                     and any(m.get("role") == "user" and m.get("content", "").startswith(
                         TOOL_MESSAGE[:40]) for m in body.get("messages", [])))
            if calls:
                Recorder.called = True
        message = {"role": "assistant", "content": REPLY}
        # The extraction after each turn stores one fact, so that later ones show the model
        # the known memories as well.
        if is_extraction(body):
            message["content"] = "[]" if not Recorder.learns else json.dumps(
                [{"action": "new", "kind": "long_term", "importance": 0.8,
                  "content": f"Kullanıcı bilgisi {n}: " + "b" * 250, "targetId": ""}])
        elif calls:
            message = {"role": "assistant", "content": "", "tool_calls": TOOL_CALLS}
        lines = [{"model": "m", "message": message, "done": False},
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
    """Sends one message and reads the turn's frames until it is idle again; its final status,
    and the code and message of the error frame when one came."""
    send_json(sock, {"type": "text.message", "id": rid, "conversationId": conv,
                     "payload": {"text": text}})
    status, error = None, None
    while True:
        f = next_text(sock, 60)
        if f is None:
            raise RuntimeError(f"no answer to {rid}")
        if f.get("replyTo") != rid:
            continue
        p = f.get("payload") or {}
        if f["type"] == "assistant.text.final":
            status = p.get("status")
        if f["type"] == "error":
            error = (p.get("code", ""), p.get("message", ""))
            if status is None:
                status = "error " + p.get("code", "")
        if f["type"] == "conversation.state" and p.get("state") == "IDLE":
            return status, error


# A tool's name as a prompt names it: a word of lower-case letters or underscores, a full stop,
# and another such word, or "*" for a family (biz.*).
TOOL_NAME = re.compile(r"(?<![\w.])[a-z_]+\.(?:\*|[a-z_]+)(?![\w*])")


# The families of the server's tools: what a prompt names of them is a tool (a document's
# source such as plan.md is not).
FAMILIES = {"kuvo", "ui", "fs", "calc", "text", "unit", "date", "web", "biz", "memory",
            "notify", "skill", "skills", "sys"}


def named_tools(system):
    """The tools (and families) the system prompt names."""
    return {n for n in TOOL_NAME.findall(system) if n.split(".")[0] in FAMILIES}


def system_prompt(body):
    msgs = body.get("messages", [])
    return msgs[0]["content"] if msgs and msgs[0].get("role") == "system" else ""


def recalled(system):
    """Characters of the recalled facts and of the knowledge passages in the system prompt."""
    facts = 0
    at = system.find("Kullanıcı hakkında bilinenler (önceki sohbetlerden):\n")
    if at >= 0:
        # The heading and its four rules come first; every fact is one line.
        lines = system[at:].split("\n\n", 1)[0].split("\n")[5:]
        facts = sum(len(line) - 2 for line in lines if line.startswith("- "))
    passages = 0
    at = system.find("Bilgi tabanı:\n")
    if at >= 0:
        passages = sum(len(p) for p in re.findall(r"<<<\n(.*?)\n>>>", system[at:], re.S))
    return facts, passages


def pairing(messages):
    """How many tool calls and results the request holds, and whether every result follows
    its own call and every call has its result."""
    def call_of(m):
        c = m.get("content", "")
        if m.get("role") == "assistant" and c.startswith("\u2192 ") and "(" in c:
            return c[2:c.index("(")]
        return None

    def result_of(m):
        got = re.match(r"\[(\S+) tool (?:sonucu|HATASI)\]", m.get("content", ""))
        return got.group(1) if m.get("role") == "user" and got else None

    calls = results = 0
    paired = True
    for i, m in enumerate(messages):
        if (tool := call_of(m)) is not None:
            calls += 1
            nxt = messages[i + 1] if i + 1 < len(messages) else {}
            paired &= result_of(nxt) == tool
        if (tool := result_of(m)) is not None:
            results += 1
            paired &= i > 0 and call_of(messages[i - 1]) == tool
    return calls, results, paired


def generation(body, text):
    """One chat request of a turn as a row."""
    msgs = body["messages"]
    mine = [i for i, m in enumerate(msgs)
            if m.get("role") == "user" and m.get("content", "").startswith(text[:40])]
    current = mine[0] if mine else len(msgs)
    cost, window = sent_cost(body), body.get("options", {}).get("num_ctx")
    system = system_prompt(body)
    offered = {t["function"]["name"] for t in body.get("tools", [])}
    named = named_tools(system)
    stray = sorted(n for n in named if n not in offered and not (
        n.endswith(".*") and any(o.startswith(n[:-1]) for o in offered)))
    return {"tools": len(body.get("tools", [])), "cost": cost, "window": window,
            "named": len(named), "stray": stray,
            "left": window - cost if window else "-",
            "whole": any(m.get("role") == "user" and m.get("content") == text for m in msgs),
            "history": sum(1 for m in msgs[:current] if m.get("role") != "system"),
            "recalled": recalled(system), "profile": PROFILE[:60] in system,
            "pairs": pairing(msgs), "offered": offered}


def measured(sock, conv, rid, text=MESSAGE):
    """The turn of text: every chat request it made and its memory extraction, as rows."""
    with Recorder.lock:
        start = len(Recorder.requests)
    status, error = turn(sock, conv, rid, text)
    deadline = time.monotonic() + 5
    while True:
        with Recorder.lock:
            mine = Recorder.requests[start:]
        chats = [b for b in mine if not is_extraction(b)
                 and any(m.get("content", "").startswith(text[:40]) for m in b["messages"])]
        learned = [b for b in mine
                   if is_extraction(b) and text[:40] in b["messages"][-1]["content"]]
        if learned or status != "complete" or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    row = {"status": status, "error": error, "gens": [generation(b, text) for b in chats]}
    if chats:
        row["body"] = "\n".join(comparable(b) for b in chats)
    if learned:
        row.update(learn_cost=sent_cost(learned[0]),
                   learn_window=learned[0].get("options", {}).get("num_ctx"))
    return row


class Api:
    """REST calls of the administrator `local`, through KUVO_API_KEY."""

    def __init__(self, port):
        self.port = port

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path, json.dumps(body) if body is not None else None,
                         {"X-Kuvo-Auth": API_KEY, "Content-Type": "application/json"})
            resp = conn.getresponse()
            data = resp.read()
        finally:
            conn.close()
        if resp.status >= 300:
            raise RuntimeError(f"{method} {path}: {resp.status} {data[:300]!r}")
        return json.loads(data or b"null")

    def conversation(self, title):
        made = self.call("POST", "/api/conversations", {"title": title})
        return made["id"] if "id" in made else made["conversation"]["id"]


def store_recall(api, memories=MEMORIES, document=True, profile=True):
    """The memories, the document and the profile a start recalls; returns once the document
    is embedded."""
    for text in memories:
        api.call("POST", "/api/memories", {"kind": "long_term", "content": text,
                                           "importance": 0.9})
    if profile:
        api.call("POST", "/api/admin/personas",
                 {"name": "Ölçüm", "role": "proje ekibi", "instructions": PROFILE,
                  "assignedUserIds": ["local"]})
    if not document:
        return
    doc = api.call("POST", "/api/knowledge/documents",
                   {"title": "Proje planı", "text": DOCUMENT, "source": "plan.md"})["document"]
    deadline = time.monotonic() + 30
    while doc.get("status") != "ready":
        if time.monotonic() > deadline:
            raise RuntimeError(f"document not embedded: {doc.get('status')}")
        time.sleep(0.1)
        doc = api.call("GET", f"/api/knowledge/documents/{doc['id']}")["document"]


def run_server(binary, extra, recall, memories_only=None):
    """One start of the binary with the window's settings: the rows of its turns. memories_only
    (None, "memories" or "memories +document"): the start of the short memories, whose only turn
    is the first message."""
    recall = recall or memories_only is not None
    Recorder.requests, Recorder.called, Recorder.learns = [], False, not recall
    fake = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=fake.serve_forever, daemon=True).start()
    port = free_port()
    work = tempfile.mkdtemp(prefix="kuvo-bench-")
    env = server_env(port, fake, work)
    env.update(extra)
    if recall:
        env.update(KUVO_API_KEY=API_KEY, KUVO_USERS_ENABLED="true", OLLAMA_EMBED_MODEL="e")
    proc = start_server(binary, env, work)
    try:
        wait_listening(port)
        if memories_only is not None:
            api = Api(port)
            store_recall(api, SHORT_MEMORIES, document="document" in memories_only,
                         profile=False)
            sock = open_websocket(port, "/ws", [("X-Kuvo-Auth", API_KEY)], timeout=60)
            rows = {"first +" + memories_only: measured(sock, api.conversation("ilk"), "first")}
            sock.close()
            return rows
        if recall:
            api = Api(port)
            store_recall(api)
            sock = open_websocket(port, "/ws", [("X-Kuvo-Auth", API_KEY)], timeout=60)
            conversation = api.conversation
            suffix = " +recall"
        else:
            sock = open_websocket(port, "/ws", [("X-Kuvo-User", "olcum")], timeout=60)
            conversation = lambda title: new_conversation(port, "olcum", title)  # noqa: E731
            suffix = ""
        rows = {"first" + suffix: measured(sock, conversation("ilk"), "first")}
        conv = conversation("uzun")
        n = HISTORY["recall" if recall else "plain"]
        for i in range(n):
            turn(sock, conv, f"h{i}", f"Soru {i}: " + "s" * 280)
        rows[f"after {n}{suffix}"] = measured(sock, conv, "after")
        tools = measured(sock, conversation("araç"), "tools", TOOL_MESSAGE)
        tools["called"] = sorted({c["function"]["name"] for c in TOOL_CALLS})
        rows["tools" + suffix] = tools
        sock.close()
        return rows
    finally:
        stop_server(proc)
        fake.shutdown()


def measure_window(binary, extra):
    rows = run_server(binary, extra, recall=False)
    rows.update(run_server(binary, extra, recall=True))
    for which in ("memories", "memories +document"):
        rows.update(run_server(binary, extra, recall=True, memories_only=which))
    return rows


def measure(binary, args):
    return {name: measure_window(binary, extra) for name, extra in WINDOWS}


def gen_cell(g):
    calls, results, paired = g["pairs"]
    pairs = f"calls {calls} results {results} paired {'yes' if paired else 'NO '}" if calls or \
        results else "no tool calls"
    stray = f" NOT OFFERED {','.join(g['stray'])}" if g["stray"] else ""
    return (f"tools {g['tools']:2d} named {g['named']:2d}{stray}  "
            f"sent {g['cost']:5d} / num_ctx {g['window']} "
            f"(left {g['left']:>5})  message whole: {'yes' if g['whole'] else 'NO '}  "
            f"history {g['history']:2d}  recalled {g['recalled'][0]:4d}+{g['recalled'][1]:4d}  "
            f"profile {'yes' if g['profile'] else 'no '}  {pairs}")


def cell(row):
    """The turn's status and extraction; its generations on lines of their own."""
    learn = (f"{row['learn_cost']}/{row['learn_window']}" if "learn_cost" in row else "-")
    gens = row["gens"]
    head = (f"{row.get('status')}  message whole in every generation: "
            f"{'yes' if gens and all(g['whole'] for g in gens) else 'NO'}  extraction {learn}")
    if not gens:
        head = f"no model request ({row.get('status')})"
    if row.get("error"):
        head += f"  error {row['error'][0]}: \"{row['error'][1]}\""
    lines = [head] + [f"gen {i + 1}: {gen_cell(g)}" for i, g in enumerate(gens)]
    if row.get("called") and gens:
        lines[1] += "  called tools offered: " + ", ".join(
            f"{name} {'yes' if name in gens[0]['offered'] else 'no'}" for name in row["called"])
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    args, runs = side_by_side(ap, measure)
    print("tools: offered; named: tools and families the system prompt names (NOT OFFERED: "
          "named but not offered); sent: the server's estimate of a request; left: num_ctx - "
          "sent (the answer's reserve not taken off); recalled: characters of memories + "
          "knowledge passages in the system prompt; history: stored messages kept before the "
          "user's message")
    for name, _ in WINDOWS:
        print(f"window {name}")
        for case in runs["this"][name]:
            for build, run in runs.items():
                lines = cell(run[name][case])
                print(f"  {case:16s} {build:8s} {lines[0]}")
                for line in lines[1:]:
                    print(f"  {'':16s} {'':8s}   {line}")
            if "baseline" in runs:
                this, base = runs["this"][name][case], runs["baseline"][name][case]
                same = this.get("body") == base.get("body")
                print(f"  {case:16s} the same requests in both builds (date masked): "
                      f"{'yes' if same else 'no'}")


if __name__ == "__main__":
    main()
