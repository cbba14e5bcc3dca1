#!/usr/bin/env python3
"""Writes told as they ended, and within their time, on a database that cuts, loses replies, holds
writes and stalls.

Usage (loopback only):
  bench/settle_faults.py FIXTURE LABEL=path/to/kuvo-ai [LABEL=path/to/kuvo-ai ...]
      [--kinds workflow,conversation,memory,memory-edit,notify-answer,notify-send,notify-ask,
               tool-replace,skill-duplicate,workflow-delete,run-start,run-race,
               conversation-rename,conversation-delete,answer-delete,held-create,
               held-message|registration]
      [--writes N] [--workers W]
      [--cut P] [--lose P] [--hold P] [--stall P] [--hold-for S] [--flap S]

FIXTURE is the MongoDB test server's launcher of the test build
(build/test/testing/kuvo_mongo_fixture). Each binary in turn runs with MONGO_CONNECT_TIMEOUT=2s
on a database of its own behind a loopback proxy (db_peers.FaultProxy) that meets every insert
and update command (and, with notify-answer among the kinds, every findAndModify; with
workflow-delete, every delete) with a fault drawn at random: cut before it reaches the database
(--cut, 0.05), carried out with its reply lost (--lose, 0.05), held --hold-for seconds (1.5, past
the 1 s the driver waits for a reply) and then carried out (--hold, 0.05), or a stall of every
command for 1 s (--stall, 0.002), after which the server holds the database as not answering
for a while and answers every request 503 at once. Each kind of write (--kinds) runs on W workers (4) of its own
user, all kinds at once, in three phases:
  once    N writes (1,000), each sent once. Counted: answers saved (2xx), failed (5xx that does
          not say the outcome is unknown, or no answer), unknown (503 saying it is not known
          whether the request was kept) and other (4xx: a memory beyond the account's 500 in the
          flap phase); "failed, stored": writes every answer of which said they failed, whose
          content is in the database once the faults have stopped.
  resend  N more writes under the same faults, each sent again with the same body whenever it is
          answered 503 (at most 3 times): "twice" counts writes kept more than once, those that
          had been told they failed ("twice, failed") apart from those told only that their
          outcome was unknown ("twice, unknown"), which the README says may happen.
  flap    for --flap seconds (30) the proxy swallows every command for 1 s, then passes them for
          1 s, while every kind writes in a loop (sent once) and one reader lists its
          notifications (GET /api/notifications).
For every phase the longest answer of each kind is printed against the 2 s bound, with how many
answers passed it.

Kinds: each is a class below registered in KINDS (a subclass of Kind), with a name; user(phase,
w), the user worker w of a phase writes as (one each), and per_user, how many writes one user
makes before the worker goes on as the next (an account's limit; 0: no end); twice, whether a
write sent again could be stored twice; most, how many writes a phase makes at most whatever N
and --flap say (0: no cap); accounts, whether the server runs with accounts on (such a kind runs
alone, since the others write as users named in a header); prepare(port, n, workers), run
before the faults start for what the writes need (the memories to edit); send(client, marker,
i), one write whose stored content carries the marker (the i-th of the phase, sent as
client.user), answering as db_peers.Client.call does; told(status, body), which of saved,
failed, unknown and other an answer says (outcome() unless the kind words it otherwise);
sent_again(before, now), what a write sent again after `before` was told; answering(port),
whether the server reads the database again once the faults stop; and stored(port, users), a
collections.Counter of the markers found in those users' records. Another kind (an upload, a
chat message) is one more such class.

skill-duplicate: copies of skills (POST /api/skills/:id/duplicate), each of a skill of its own
made just before it (named after the write's marker, asked for again until it is stored). A copy
is kept as <name>_copy, and as <name>_copy2 too when it is kept twice.

workflow-delete: deletes of workflows each made and run to its end beforehand, outside the
timing (before the faults as far as the phase's writes can be foreseen, else just before the
delete). Beside the table: deletes told done (204) while the workflow or one of its runs is
still served once the faults have stopped and 12 s more have passed, workflows gone whose runs
are still served (whatever their delete was told), and deletes told unknown that left a run (in
the resend phase: sent again, up to 3 times, and still leaving it).

run-start: run starts of an input -> output workflow (the server allows 64 runs at once, so that
none is refused for runs waiting for the database); "twice" counts starts kept as two runs.
Beside the table: runs still "running" once the faults have stopped and runs have had 15 s to
end (whose last save was lost, or that never ran), and of those the ones that never ran (no
step, and a start never answered 202): a record that says it runs when nothing does.

run-race: a run start and its workflow's delete sent at once by the workflow's owner on two
connections kept open, the pair timed and told by its delete, of an input -> output workflow made
beforehand as for workflow-delete (not run). With --cut 0 --lose 0 --hold 0 --stall 0 it races
them on a database without faults. Beside the table, once the faults have stopped and 12 s more
have passed: pairs answered 202 (the start) and 204 (the delete), and pairs that left a run of
their workflow served while the workflow is gone.

conversation-rename: renames of conversations, each of its own made just before it (outside the
timing), to the write's marker: "failed, stored" counts renames told failed whose title is
stored.

conversation-delete: deletes of conversations, each made beforehand as for workflow-delete, with
a chat message on /ws (which the model stand-in leaves unanswered: its error reply is stored
beside it). Beside the table, once the faults have stopped: deletes told done whose messages are
left, and conversations gone whose messages are left in the database (read past the server),
with how many messages.

answer-delete: deletes of conversations whose answer streams, each conversation made just before
its delete (outside the timing) with a chat message on /ws of its own, answered by a slow model
stand-in (10 s, a piece every 0.1 s) that the server is pointed at, and the answer's first piece
awaited; at most 16 a phase. Beside the table, once each turn has ended (or 30 s): the deletes
told the conversation is gone (204, or 404 sent again), the seconds the answer streamed on after
that answer and until its turn ended (largest and median), turns not ended, and how they ended
(the final status, then each error frame's code, "+r" when retryable).

held-create: creates (a workflow, a conversation or a question sent with notify.ask, by turns)
whose first insert the proxy holds 2.5 s on its way, past the request's 2 s, each sent again while
answered 503 and then deleted; at most 24 a phase, one held at a time. Beside the table, once the
faults have stopped and 12 s more have passed: deletes told done (204) whose record is served
again, or stored again (read past the server): a record back after its 204.

held-message: chat messages whose insert the proxy holds 2.5 s on its way while their owner
deletes the conversation 1.2 s after sending them (the delete sent again while 503), each of a
conversation made beforehand; at most 24 a phase, one held at a time. Beside the table, once the
faults have stopped and 12 s more have passed: deletes told done (204) that left messages under
their conversation in the database.

--held-for S sets how long held-create and held-message hold their insert (2.5 s; 12 and 25 s
hold it past what a database was once taken to carry a write for). With --restart, held-create
and held-message (run alone, --workers 1, --flap 0) kill the server (SIGKILL) right after each
delete told done (204) and start it again on the same database, the held insert landing after
the start.

--flood S: instead of the kinds, one account ("bench-flood") uploads documents of about 200 KB in
a loop on 8 workers, deleting each once stored, with every insert's and update's reply swallowed
(carried out, unanswered: each chunk insert is one the server follows as able to land later, and
each delete may leave a tombstone), while another account ("bench-other", 20 small documents of
its own) loops a keyword search of its knowledge and a listing of its documents: S seconds quiet,
then S seconds of the flood, then 8 s after it (what the flood left still followed, within the
10 s the previous bookkeeping kept an insert). Printed per binary and phase: the other account's requests, median,
p99 and largest time of each, the flooding account's uploads told stored, and the server's
resident memory (largest sample, MiB).

registration: new accounts (accounts on), each from a loopback address of its own, since an
address registers at most 10 accounts in 15 minutes; a registration hashes its password, and the
administrator's list that finds them shows 500 accounts, so a phase makes at most 150 (--writes
above that is cut). The account is found by its name in that list. An account is kept once
whatever is sent ("twice" has no column): beside the table, what a registration sent again was
told (409, the name is taken, or another answer), apart for those whose earlier answer said
they failed and those told their outcome was unknown. A 400 is a registration told it failed.
Before the faults start, the first two accounts are registered one after the other with the
first one's insert held 4 s on its way (past the request's 2 s): printed are what each was told
and how many administrators they leave once the held insert has had its time to land (one is
right; two, or none, is not).
"""
import collections
import http.client
import http.server
import json
import os
import statistics
import sys
import threading
import time

from db_peers import (Client, FaultProxy, count_where, db_server_env, distinct, each_binary,
                      start_db_server, stop_db_server)
from loopback_peers import Tags, open_websocket, proc_status, start_server, wait_listening
from ws_churn import read_frame
from ws_turns import masked_text

BOUND = 2.0
PAGE = 200


class Kind:
    name = ""
    label = ""  # the binary's, for lines a kind prints of its own
    proxy = None  # the fault proxy in front of the database
    twice = True
    per_user = 0  # writes one user makes at most before the worker takes the next (0: no end)
    most = 0  # writes of one phase at most (0: no cap)
    accounts = False  # the server runs with accounts on
    faulted = ()  # commands dealt faults besides inserts and updates
    env = {}  # settings of the server besides the database's

    def note(self, tally):
        """A line beside the table once stored() has run, or None."""
        return None

    def told(self, status, body):
        return outcome(status, body)

    def sent_again(self, before, now):
        """A write answered `before` (failed or unknown) was sent again and told `now`."""

    def answering(self, port):
        """Whether the server reads the database again."""
        return Client(port, "bench-probe").request("GET", "/api/conversations?limit=1") == 200

    def user(self, phase, w):
        return f"bench-{self.name}-{phase}-{w}"

    def prepare(self, port, n, workers):
        pass

    def before(self, client, marker, stop):
        """What write `marker` needs, made just before it outside its timing; False leaves the
        write out (it could not be made before stop was set)."""
        return True

    def restart(self):
        """With --restart: the server killed (SIGKILL) and started again on the same database,
        port and settings, listening once this returns."""
        srv = self.server
        proc = srv["proc"]
        work = os.readlink(f"/proc/{proc.pid}/cwd")
        proc.kill()
        proc.wait()
        proc.server_log.close()
        env = {**db_server_env(self.proxy, proc.database, srv["port"], srv["fake"], work),
               **srv["env"]}
        again = start_server(srv["binary"], env, work)
        again.database = proc.database
        srv["proc"] = again
        wait_listening(srv["port"], 60)


def listed_items(port, user, path):
    """Every item of a paged list (the path may carry a query)."""
    c = Client(port, user)
    out = []
    offset = 0
    sep = "&" if "?" in path else "?"
    while True:
        status, body = c.call("GET", f"{path}{sep}limit={PAGE}&offset={offset}")
        if status != 200:
            raise SystemExit(f"listing {path} answered {status}: {body[:200]!r}")
        items = json.loads(body)["items"] or []
        out += items
        if len(items) < PAGE:
            return out
        offset += PAGE


def listed(port, user, path, field):
    """Every value of `field` of the items of a paged list (the path may carry a query)."""
    return [item.get(field, "") for item in listed_items(port, user, path)]


class Workflow(Kind):
    name = "workflow"

    def send(self, client, marker, i):
        body = {"name": marker, "nodes": [{"id": "in", "type": "input"},
                                          {"id": "out", "type": "output"}],
                "edges": [{"from": "in", "to": "out"}]}
        return client.call("POST", "/api/workflows", body)

    def stored(self, port, users):
        return collections.Counter(n for u in users for n in listed(port, u, "/api/workflows",
                                                                   "name"))


class Conversation(Kind):
    name = "conversation"

    def send(self, client, marker, i):
        return client.call("POST", "/api/conversations", {"title": marker})

    def stored(self, port, users):
        return collections.Counter(t for u in users for t in listed(port, u, "/api/conversations",
                                                                   "title"))


def memory_text(marker):
    return f"Kullanıcının {marker} numaralı notu var."


def memory_markers(port, users):
    found = collections.Counter()
    for u in users:
        for content in listed(port, u, "/api/memories", "content"):
            words = content.split()
            if len(words) > 1:
                found[words[1]] += 1
    return found


class Memory(Kind):
    name = "memory"
    per_user = 400  # an account keeps at most 500 memories

    def send(self, client, marker, i):
        return client.call("POST", "/api/memories", {"content": memory_text(marker)})

    def stored(self, port, users):
        return memory_markers(port, users)


class Change(Kind):
    """Changes of records made beforehand (prepare): worker w changes those of its own user,
    whatever the phase."""
    twice = False  # a change sent again writes the same content

    def __init__(self):
        self.ids = {}  # user -> the ids of its records

    def user(self, phase, w):
        return f"bench-{self.name}-{w}"


class MemoryEdit(Change):
    """Edits of memories: worker w edits the memories of its own user in turn."""
    name = "memory-edit"

    def prepare(self, port, n, workers):
        for w in range(workers):
            c = Client(port, self.user("", w))
            ids = self.ids.setdefault(c.user, [])
            tries = 0
            while len(ids) < (n + workers - 1) // workers:
                status, body = c.call("POST", "/api/memories",
                                      {"content": memory_text(f"ilk-{w}-{len(ids)}")})
                if status == 0 and tries < 50:  # a server that has just started
                    tries += 1
                    time.sleep(0.1)
                    continue
                if status != 201:
                    raise SystemExit(f"preparing edits: answered {status}: {body[:200]!r}")
                ids.append(json.loads(body)["memory"]["id"])

    def send(self, client, marker, i):
        ids = self.ids[client.user]  # per_user is 0: the worker's one user
        return client.call("PUT", f"/api/memories/{ids[i // len(self.ids) % len(ids)]}",
                           {"content": memory_text(marker)})

    def stored(self, port, users):
        return memory_markers(port, set(users))


class NotifyAnswer(Kind):
    """Answers to questions asked just before, outside the timing, each to an answerer of its own
    by an asker of its own (a user keeps at most 10 open questions, an asker sends at most 20 an
    hour). The question is asked again until it is asked; a write whose question could not be
    asked before the phase ended is left out. Beside the table: questions left answered
    (claimed) without an answer stored, and how many of those were only ever told failed."""
    name = "notify-answer"
    twice = False  # a question keeps one answer, whatever is sent
    per_user = 1

    def __init__(self):
        self.lock = threading.Lock()
        self.question = {}  # answerer -> (question id, marker)
        self.claimed = []  # markers of questions answered without an answer, per stored()

    def before(self, client, marker, stop):
        asker = Client(client.port, "asker-" + client.user)
        body = {"input": {"to": client.user, "text": f"{marker} uygun mu?"}}
        for _ in range(200):
            if stop is not None and stop.is_set():
                return False
            status, answer = asker.call("POST", "/api/tools/notify.ask/execute", body)
            if status == 200:
                with self.lock:
                    self.question[client.user] = (json.loads(answer)["output"]["questionId"],
                                                  marker)
                return True
            time.sleep(0.05)
        raise SystemExit(f"asking for {marker}: answered {status}: {answer[:200]!r}")

    def send(self, client, marker, i):
        qid, _ = self.question[client.user]
        return client.call("POST", f"/api/notifications/{qid}/answer", {"answer": marker})

    def stored(self, port, users):
        found = collections.Counter()
        self.claimed = []
        for u in users:
            if u not in self.question:
                continue
            qid, marker = self.question[u]
            answers = [t for t in listed(port, u, "/api/notifications?box=sent&kind=answer",
                                         "answerText")]
            found.update(answers)
            status, body = Client(port, u).call("GET", f"/api/notifications/{qid}")
            if status == 200 and json.loads(body).get("answeredAt") and not answers:
                self.claimed.append(marker)
        return found


class NotifySend(Kind):
    """Notifications sent through the tool route (notify.send), each user to a receiver of its
    own; a user sends at most 20 an hour."""
    name = "notify-send"
    tool = "notify.send"
    per_user = 10

    def text(self, marker):
        return f"Bildirim {marker} hazır."

    def send(self, client, marker, i):
        return client.call("POST", f"/api/tools/{self.tool}/execute",
                           {"input": {"to": "alici-" + client.user, "text": self.text(marker)}})

    def stored(self, port, users):
        found = collections.Counter()
        for u in users:
            for text in listed(port, u, "/api/notifications?box=sent", "text"):
                words = text.split()
                if len(words) > 1:
                    found[words[1]] += 1
        return found


class NotifyAsk(NotifySend):
    """Questions asked through the tool route (notify.ask), each asker to a receiver of its own,
    who keeps at most 10 open questions."""
    name = "notify-ask"
    tool = "notify.ask"
    per_user = 5

    def text(self, marker):
        return f"Soru {marker} uygun mu?"


class ToolReplace(Change):
    """Replacements (PUT /api/tools/:id) of tools, one a worker: worker w replaces the
    description of its own tool in turn."""
    name = "tool-replace"

    def body(self, user, description):
        return {"name": f"bench.arac{user.rsplit('-', 1)[1]}", "description": description,
                "kind": "custom"}

    def prepare(self, port, n, workers):
        for w in range(workers):
            c = Client(port, self.user("", w))
            for _ in range(50):  # a server that has just started
                status, body = c.call("POST", "/api/tools", self.body(c.user, "İlk hali."))
                if status != 0:
                    break
                time.sleep(0.1)
            if status != 201:
                raise SystemExit(f"preparing replacements: answered {status}: {body[:200]!r}")
            self.ids[c.user] = json.loads(body)["tool"]["id"]

    def send(self, client, marker, i):
        return client.call("PUT", f"/api/tools/{self.ids[client.user]}",
                           self.body(client.user, f"{marker} numaralı hali."))

    def stored(self, port, users):
        found = collections.Counter()
        for u in set(users):
            status, body = Client(port, u).call("GET", f"/api/tools/{self.ids[u]}")
            if status == 200:
                found[json.loads(body)["tool"]["description"].split()[0]] += 1
        return found


class SkillDuplicate(Kind):
    """Copies of skills: each write copies a skill of its own, made just before it outside the
    timing, whose name carries the write's marker."""
    name = "skill-duplicate"

    def __init__(self):
        self.lock = threading.Lock()
        self.source = {}  # user -> the id of the skill its next write copies

    @staticmethod
    def skill_name(marker):
        return "b_" + marker.replace("-", "_")

    def made(self, client, name):
        """The id of the skill of that name, when it is stored."""
        status, body = client.call("GET", f"/api/skills?q={name}&limit={PAGE}")
        if status != 200:
            return None
        return next((s["id"] for s in json.loads(body)["items"] if s["name"] == name), None)

    def before(self, client, marker, stop):
        name = self.skill_name(marker)
        body = {"name": name, "description": f"{marker} numaralı kopyanın kaynağı."}
        for _ in range(200):
            if stop is not None and stop.is_set():
                return False
            status, answer = client.call("POST", "/api/skills", body)
            # The name taken: an earlier try was kept.
            sid = json.loads(answer)["skill"]["id"] if status == 201 else (
                self.made(client, name) if status == 409 else None)
            if sid:
                with self.lock:
                    self.source[client.user] = sid
                return True
            time.sleep(0.05)
        raise SystemExit(f"making the skill {name}: answered {status}: {answer[:200]!r}")

    def send(self, client, marker, i):
        with self.lock:
            sid = self.source[client.user]
        return client.call("POST", f"/api/skills/{sid}/duplicate")

    def stored(self, port, users):
        found = collections.Counter()
        for name in listed(port, "bench-probe", "/api/skills", "name"):
            base, sep, _ = name.rpartition("_copy")
            if sep and base.startswith("b_"):
                found[base[2:].replace("_", "-", 1)] += 1
        return found


class Registration(Kind):
    """New accounts, each registered from a loopback address of its own (127.1.0.1 on), after the
    first two, registered before the faults (the first one's insert held), whose administrator
    lists them."""
    name = "registration"
    twice = False  # a name is kept once: a registration sent again is told it is taken
    most = 150
    accounts = True
    PASSWORD = "parola123"

    def __init__(self):
        self.lock = threading.Lock()
        self.sources = 0
        self.admin = ""  # the administrator's token
        self.resent = collections.Counter()  # (earlier outcome, what the resend was told)

    def source(self):
        with self.lock:
            n = self.sources
            self.sources += 1
        return f"127.{1 + n // 62500}.{n // 250 % 250}.{n % 250 + 1}"

    FIRST_HELD = 4.0  # seconds the first account's insert is held on its way

    def register(self, port, name):
        c = Client(port, name, source=self.source())
        return c.call("POST", "/api/auth/register", {"username": name, "password": self.PASSWORD})

    def prepare(self, port, n, workers):
        """The first two accounts, the first one's insert held on its way: what they were told
        and how many administrators they leave. An administrator's token lists the accounts."""
        for _ in range(100):
            if Client(port, "bench-probe").request("GET", "/api/health") != 0:
                break
            time.sleep(0.1)
        self.proxy.hold_next = self.FIRST_HELD
        t0 = time.monotonic()
        told = [self.register(port, name) for name in ("bench-admin", "bench-second")]
        time.sleep(max(0.0, t0 + self.FIRST_HELD + 1.0 - time.monotonic()))
        roles = {}
        for name in ("bench-admin", "bench-second"):
            status, body = Client(port, name).call(
                "POST", "/api/auth/login", {"username": name, "password": self.PASSWORD})
            if status == 200:
                login = json.loads(body)
                roles[name] = login["user"]["role"]
                if login["user"]["role"] == "admin":
                    self.admin = login["token"]
        if not self.admin:
            raise SystemExit(f"no administrator among the first two accounts: {told} {roles}")
        status, body = self.admin_get(port, "/api/admin/users")
        if status != 200:
            raise SystemExit(f"listing the accounts answered {status}: {body[:200]!r}")
        admins = sum(1 for u in json.loads(body)["users"] if u["role"] == "admin")
        print(f"{self.label:10} {self.name:14} first two, the first held "
              f"{self.FIRST_HELD:.0f} s: told {outcome(*told[0])} ({told[0][0]}), "
              f"{outcome(*told[1])} ({told[1][0]}); administrators: {admins}", flush=True)

    def told(self, status, body):
        # A refusal under a fault is a registration told it failed; the name taken is a resend's.
        return "failed" if status == 400 else outcome(status, body)

    def send(self, client, marker, i):
        c = Client(client.port, client.user, source=self.source())
        status, body = c.call("POST", "/api/auth/register",
                              {"username": f"r-{marker}", "password": self.PASSWORD})
        if c.conn is not None:
            c.conn.close()
        return status, body

    def sent_again(self, before, now):
        with self.lock:
            self.resent[(before, now)] += 1

    def admin_get(self, port, path):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            conn.request("GET", path, headers={"Authorization": f"Bearer {self.admin}"})
            r = conn.getresponse()
            return r.status, r.read()
        except (OSError, http.client.HTTPException):
            return 0, b""
        finally:
            conn.close()

    def answering(self, port):
        return self.admin_get(port, "/api/auth/me")[0] == 200

    def stored(self, port, users):
        status, body = self.admin_get(port, "/api/admin/users")
        if status != 200:
            raise SystemExit(f"listing the accounts answered {status}: {body[:200]!r}")
        return collections.Counter(u["username"][2:] for u in json.loads(body)["users"]
                                   if u["username"].startswith("r-"))


FLOW = {"nodes": [{"id": "in", "type": "input"}, {"id": "out", "type": "output"}],
        "edges": [{"from": "in", "to": "out"}]}


def until_answered(stop, call, ok, what):
    """call() until its status is one of `ok` (sent again on any other answer, as a client told
    to try again would): its body, or None once stop is set first."""
    for _ in range(400):
        if stop is not None and stop.is_set():
            return None
        status, body = call()
        if status in ok:
            return body
        time.sleep(0.05)
    raise SystemExit(f"{what}: answered {status}: {body[:200]!r}")


def new_conversation(client, title, stop):
    """A conversation of the client's user with the title, asked for until it is made: its id,
    or None once stop is set first."""
    body = until_answered(stop, lambda: client.call("POST", "/api/conversations",
                                                     {"title": title}),
                          (201,), f"making {title}")
    return None if body is None else json.loads(body)["conversation"]["id"]


def runs_of(client, workflow_id):
    """The runs of the workflow the server serves (its client's), or None when it cannot say."""
    status, body = client.call("GET", f"/api/workflows/runs?workflowId={workflow_id}&limit=200")
    if status != 200:
        return None
    return json.loads(body)["items"] or []


def few(markers, made):
    """How many markers, and the workflows of the first three, to look for in the server's log."""
    if not markers:
        return "0"
    return f"{len(markers)} ({', '.join(f'{m} {made[m][1]}' for m in markers[:3])})"


class MadeBeforehand(Kind):
    """Writes each of a record made beforehand, outside the timing: before the faults for the
    first N / W writes of each worker of the once and resend phases and FLAP_MADE of the flap
    phase, then under them just before the write. make(client, name, stop) makes one: its id, or
    None once stop is set first."""
    FLAP_MADE = 100

    def __init__(self):
        self.lock = threading.Lock()
        self.made = {}  # marker -> (user, the record's id)
        self.ready = {}  # user -> the ids of its records made before the faults, not yet used

    def prepare(self, port, n, workers):
        def make(phase, w, count):
            c = Client(port, self.user(phase, w))
            self.ready[c.user] = [self.make(c, f"{phase}-{w}-hazır-{i}", None)
                                  for i in range(count)]

        ts = [threading.Thread(target=make, args=(phase, w, count))
              for phase, count in (("once", -(-n // workers)), ("resend", -(-n // workers)),
                                   ("flap", self.FLAP_MADE))
              for w in range(workers)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    def before(self, client, marker, stop):
        with self.lock:
            ready = self.ready.get(client.user)
            rid = ready.pop() if ready else None
        if rid is None:
            rid = self.make(client, marker, stop)
            if rid is None:
                return False
        with self.lock:
            self.made[marker] = (client.user, rid)
        return True


class WorkflowDelete(MadeBeforehand):
    """Deletes of workflows, each made and run to its end beforehand (outside the timing, a run
    waited for at most 10 s): before the faults for the first N / W writes of each worker of the
    once and resend phases and 100 of the flap phase, then under them just before the delete.
    Kept: a workflow gone once the faults stop. Beside the table, once they stop and 12 s more
    have passed: deletes told done (204) while the workflow or one of its runs is still served;
    workflows gone whose runs are still served, whatever their delete was told; and deletes told
    unknown that left a run (in the resend phase, after being sent again)."""
    name = "workflow-delete"
    twice = False  # a delete is kept once: sent again it finds nothing (404)
    faulted = ("delete",)

    def __init__(self):
        super().__init__()
        self.back = {}  # marker -> (the workflow served, how many of its runs), per stored()

    def make(self, client, name, stop):
        """A workflow named so, with one run ended (or waited for 10 s): its id, or None once
        stop is set first."""
        body = until_answered(stop, lambda: client.call("POST", "/api/workflows",
                                                         {"name": name, **FLOW}),
                              (201,), f"making {name}")
        if body is None:
            return None
        wid = json.loads(body)["workflow"]["id"]
        body = until_answered(stop, lambda: client.call("POST", f"/api/workflows/{wid}/run",
                                                         {"input": name}),
                              (202,), f"running {name}")
        if body is None:
            return None
        exec_id = json.loads(body)["execution"]["id"]
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            status, body = client.call("GET", f"/api/workflows/runs/{exec_id}")
            if status == 200 and json.loads(body)["execution"]["status"] != "running":
                break
            time.sleep(0.05)
        return wid

    def send(self, client, marker, i):
        return client.call("DELETE", f"/api/workflows/{self.made[marker][1]}")

    def stored(self, port, users):
        """Markers whose workflow is gone, what was read back kept for note()."""
        time.sleep(12)  # what the server removes by itself within seconds is not counted
        self.back = {}
        gone = collections.Counter()
        for marker, (user, wid) in list(self.made.items()):
            c = Client(port, user)
            status, _ = c.call("GET", f"/api/workflows/{wid}")
            runs = runs_of(c, wid)
            if status not in (200, 404) or runs is None:
                raise SystemExit(f"reading {marker} back answered {status}")
            self.back[marker] = (status == 200, len(runs))
            if status == 404:
                gone[marker] += 1
        return gone

    def note(self, tally):
        done_served, orphaned, unknown_left = [], [], []
        for marker, told in sorted(tally.told.items()):
            served, runs = self.back.get(marker, (False, 0))
            if "saved" in told and (served or runs):
                done_served.append(marker)
            if not served and runs:
                orphaned.append(marker)
            if "unknown" in told and runs:
                unknown_left.append(marker)
        made, self.made = self.made, {}
        return (f"told done, still served: {few(done_served, made)}; "
                f"runs of a gone workflow: {few(orphaned, made)}; "
                f"told unknown, a run left: {len(unknown_left)}")


class RunStart(Kind):
    """Run starts (POST /api/workflows/:id/run) of an input -> output workflow made for each
    user before the faults, the marker as the input. Kept: the runs with that input. Beside the
    table, once the faults have stopped and runs have had 15 s to end: records still "running",
    and of those the ones that never ran (no step, and a start never answered 202)."""
    name = "run-start"
    env = {"WORKFLOW_MAX_CONCURRENT": "64"}  # so that runs waiting for the database refuse none

    def __init__(self):
        self.flows = {}  # user -> workflow id
        self.running = []  # the markers of runs still "running", with whether they have a step

    def prepare(self, port, n, workers):
        for phase in ("once", "resend", "flap"):
            for w in range(workers):
                c = Client(port, self.user(phase, w))
                body = until_answered(None, lambda: c.call("POST", "/api/workflows",
                                                           {"name": "koşu", **FLOW}),
                                      (201,), "preparing runs")
                self.flows[c.user] = json.loads(body)["workflow"]["id"]

    def send(self, client, marker, i):
        return client.call("POST", f"/api/workflows/{self.flows[client.user]}/run",
                           {"input": marker})

    def stored(self, port, users):
        deadline = time.monotonic() + 15
        while True:
            found = collections.Counter()
            running = []
            for u in users:
                for run in listed_items(port, u, "/api/workflows/runs"):
                    found[run.get("input", "")] += 1
                    if run.get("status") == "running":
                        running.append((run.get("input", ""), bool(run.get("steps"))))
            if not running or time.monotonic() > deadline:
                self.running = running
                return found
            time.sleep(0.5)

    def note(self, tally):
        # A record that never ran says so by having no step and a start never answered 202; one
        # without a step whose start was answered 202 did run, its saves all lost.
        never = sum(1 for m, stepped in self.running
                    if not stepped and "saved" not in tally.told.get(m, ()))
        return f"left running: {len(self.running)} (never ran: {never})"


class RunRace(WorkflowDelete):
    """A run start and its workflow's delete sent at once by the workflow's owner, on two
    connections kept open: each write is such a pair, of an input -> output workflow made beforehand as
    for workflow-delete (not run), timed and told by its delete. Kept: a workflow gone. Beside
    the table, once the faults have stopped and 12 s more have passed: pairs whose start was
    answered 202 and delete 204, and pairs that left a run of their workflow served while the
    workflow is gone (whatever they were told)."""
    name = "run-race"
    env = {"WORKFLOW_MAX_CONCURRENT": "64"}  # so that no start is refused for runs waiting

    def __init__(self):
        super().__init__()
        self.started = {}  # marker -> what its last start was answered
        self.starters = {}  # user -> the connection its starts go on, kept open as the delete's

    def make(self, client, name, stop):
        body = until_answered(stop, lambda: client.call("POST", "/api/workflows",
                                                         {"name": name, **FLOW}),
                              (201,), f"making {name}")
        return None if body is None else json.loads(body)["workflow"]["id"]

    def send(self, client, marker, i):
        wid = self.made[marker][1]
        with self.lock:
            starter = self.starters.setdefault(client.user, Client(client.port, client.user))
        go = threading.Barrier(2)
        got = {}

        def start():
            go.wait()
            got["start"] = starter.call("POST", f"/api/workflows/{wid}/run", {"input": marker})

        t = threading.Thread(target=start)
        t.start()
        go.wait()
        answer = client.call("DELETE", f"/api/workflows/{wid}")
        t.join()
        with self.lock:
            self.started[marker] = got["start"][0]
        return answer

    def note(self, tally):
        both, outlived = [], []
        for marker, told in sorted(tally.told.items()):
            served, runs = self.back.get(marker, (False, 0))
            if "saved" in told and self.started.get(marker) == 202:
                both.append(marker)
            if not served and runs:
                outlived.append(marker)
        made, self.made, self.started = self.made, {}, {}
        return (f"start 202 and delete 204: {len(both)}; "
                f"a run of the gone workflow served: {few(outlived, made)}")


def send_message(sock, frame_id, conv, text):
    """Sends one text.message on a /ws socket."""
    sock.sendall(masked_text(json.dumps({"type": "text.message", "id": frame_id,
                                         "conversationId": conv, "payload": {"text": text}})))


def replies(sock, frame_id):
    """The frames the server sends in reply to the frame `frame_id`, as (type, payload), pings
    answered on the way, until the socket closes."""
    while True:
        f = read_frame(sock)
        if f is None:
            return
        if f[0] == 9:
            sock.sendall(bytes([0x8A, 0x80 | len(f[1])]) + b"\x00\x00\x00\x00" + f[1])
            continue
        if f[0] != 1:
            continue
        frame = json.loads(f[1])
        if frame.get("replyTo") == frame_id:
            yield frame.get("type"), frame.get("payload") or {}


def ws_message(port, user, conv, text, wait=10.0):
    """One text.message of the user in the conversation on a socket of its own, read until its
    turn has ended (or `wait` seconds); whether it did."""
    try:
        sock = open_websocket(port, headers=[("X-Kuvo-User", user)], timeout=wait)
    except (OSError, RuntimeError):
        return False
    frame_id = os.urandom(8).hex()
    try:
        send_message(sock, frame_id, conv, text)
        for kind, payload in replies(sock, frame_id):
            if kind == "conversation.state" and payload.get("state") == "IDLE":
                return True
            if kind == "error" and payload.get("code") == "busy":
                return False
        return False
    except (OSError, ValueError):
        return False
    finally:
        sock.close()


class ConversationDelete(MadeBeforehand):
    """Deletes of conversations, each made beforehand as for workflow-delete, with a chat message
    (which the model stand-in leaves unanswered: its error reply is stored beside it). Kept: a
    conversation gone. Beside the table, once the faults have stopped: deletes told done whose
    messages are left, and conversations gone with messages left in the database (read past the
    server), with how many."""
    name = "conversation-delete"
    twice = False
    faulted = ("delete",)

    def __init__(self):
        super().__init__()
        self.left = {}  # marker -> messages left under its conversation, per stored()

    def make(self, client, name, stop):
        conv = new_conversation(client, name, stop)
        if conv is None:
            return None
        for _ in range(50):
            if stop is not None and stop.is_set():
                return None
            ws_message(client.port, client.user, conv, f"{name} merhaba")
            status, answer = client.call("GET", f"/api/conversations/{conv}/messages")
            if status == 200 and json.loads(answer)["items"]:
                return conv
            time.sleep(0.05)
        raise SystemExit(f"making {name}: no message stored")

    def send(self, client, marker, i):
        return client.call("DELETE", f"/api/conversations/{self.made[marker][1]}")

    def stored(self, port, users):
        gone = collections.Counter()
        self.left = {}
        with_messages = set(distinct(self.db_port, self.database, "messages", "conversationId"))
        for marker, (user, conv) in list(self.made.items()):
            status, _ = Client(port, user).call("GET", f"/api/conversations/{conv}")
            if status not in (200, 404):
                raise SystemExit(f"reading {marker} back answered {status}")
            if status == 404:
                gone[marker] += 1
                if conv in with_messages:
                    self.left[marker] = count_where(self.db_port, self.database, "messages",
                                                    "conversationId", conv)
        return gone

    def note(self, tally):
        done_left = sum(1 for m, told in tally.told.items() if "saved" in told and m in self.left)
        self.made = {}
        return (f"told done, messages left: {done_left}; gone with messages left: "
                f"{len(self.left)} ({sum(self.left.values())} messages)")


# ---- answer-delete: a conversation deleted while its answer streams ----

ANSWER_SECONDS = 10.0  # how long the model stand-in takes over an answer the kind deletes under
ANSWER_PIECES = 100
LONG_ANSWER = "uzun yanıt"  # a chat message beginning so is answered slowly


class SlowModel(Tags):
    """The model list of loopback_peers' stand-in; besides, a streamed chat whose last user message
    begins with LONG_ANSWER is answered in ANSWER_PIECES pieces over ANSWER_SECONDS, until the
    server hangs up. Any other chat is refused as the plain stand-in refuses it (501)."""

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        said = [m.get("content", "") for m in body.get("messages") or [] if m.get("role") == "user"]
        if (self.path != "/api/chat" or body.get("stream") is False or not said
                or not said[-1].startswith(LONG_ANSWER)):
            self.send_error(501)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.end_headers()
        try:
            for i in range(ANSWER_PIECES):
                self.wfile.write(json.dumps({"model": "m", "message": {
                    "role": "assistant", "content": f"parça {i} "}, "done": False}).encode() + b"\n")
                self.wfile.flush()
                time.sleep(ANSWER_SECONDS / ANSWER_PIECES)
            self.wfile.write(json.dumps({"model": "m", "message": {"role": "assistant",
                                                                   "content": ""},
                                         "done": True, "prompt_eval_count": 3,
                                         "eval_count": ANSWER_PIECES}).encode() + b"\n")
        except OSError:
            pass  # the server stopped reading: the answer was stopped


class AnswerDelete(Kind):
    """Deletes of conversations whose answer streams: before each (outside the timing) a
    conversation of its own, a chat message on /ws of its own that the model stand-in
    (SlowModel, which the server is pointed at) answers over ANSWER_SECONDS, and its first piece
    awaited. The socket is read on until the turn ends (or ANSWER_SECONDS + 20 s). Kept: a
    conversation gone. Beside the table: the deletes told the conversation is gone (204, or 404
    when sent again), for those the seconds the answer streamed on after that answer and the
    seconds until the turn ended (the largest and the median), turns not ended, and how the turns
    ended (the final status, then each error frame's code, "+r" when retryable)."""
    name = "answer-delete"
    twice = False  # sent again it finds nothing (404)
    faulted = ("delete",)
    most = 16  # answers streaming at once, with what the others run, well within 64 turns

    def __init__(self):
        self.lock = threading.Lock()
        self.model = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowModel)
        threading.Thread(target=self.model.serve_forever, daemon=True).start()
        self.env = {"OLLAMA_BASE_URL": f"http://127.0.0.1:{self.model.server_address[1]}"}
        self.conv = {}  # marker -> (its user, its conversation)
        self.readers = {}  # marker -> the thread reading its turn
        self.frames = {}  # marker -> (time read, type, payload) of its turn's frames
        self.gone_at = {}  # marker -> when a delete of it was first told it is gone

    def before(self, client, marker, stop):
        for _ in range(50):
            conv = new_conversation(client, marker, stop)
            if conv is None:
                return False
            sock = None
            try:
                sock = open_websocket(client.port, headers=[("X-Kuvo-User", client.user)])
                sock.settimeout(ANSWER_SECONDS + 20)
                send_message(sock, marker, conv, f"{LONG_ANSWER} {marker}")
                turn = replies(sock, marker)
                for kind, payload in turn:
                    if kind == "assistant.text.delta" or kind == "error":
                        break
                    if kind == "conversation.state" and payload.get("state") == "IDLE":
                        break
                else:
                    kind = None
            except (OSError, RuntimeError, ValueError):
                kind = None
            if kind == "assistant.text.delta":
                with self.lock:
                    self.conv[marker] = (client.user, conv)
                    self.frames[marker] = []
                    self.readers[marker] = threading.Thread(target=self.follow,
                                                            args=(marker, sock, turn))
                self.readers[marker].start()
                return True
            if sock is not None:
                sock.close()  # the message was not answered (a store failed): another conversation
            if stop is not None and stop.is_set():
                return False
            time.sleep(0.05)
        raise SystemExit(f"{marker}: no answer streamed")

    def follow(self, marker, sock, turn):
        """Reads the turn's frames until it ends, each with the time it was read."""
        final = False
        try:
            for kind, payload in turn:
                self.frames[marker].append((time.monotonic(), kind, payload))
                final = final or kind == "assistant.text.final"
                if final and kind == "conversation.state" and payload.get("state") == "IDLE":
                    break
        except (OSError, ValueError):
            pass
        finally:
            sock.close()

    def send(self, client, marker, i):
        got = client.call("DELETE", f"/api/conversations/{self.conv[marker][1]}")
        if got[0] in (204, 404):
            with self.lock:
                self.gone_at.setdefault(marker, time.monotonic())
        return got

    def stored(self, port, users):
        for t in list(self.readers.values()):
            t.join()
        gone = collections.Counter()
        for marker, (user, conv) in list(self.conv.items()):
            status, _ = Client(port, user).call("GET", f"/api/conversations/{conv}")
            if status not in (200, 404):
                raise SystemExit(f"reading {marker} back answered {status}")
            if status == 404:
                gone[marker] += 1
        return gone

    def note(self, tally):
        streamed, ended, ends = [], [], collections.Counter()
        for marker, at in self.gone_at.items():
            frames = self.frames.get(marker, [])
            pieces = [t for t, kind, _ in frames if kind == "assistant.text.delta" and t > at]
            streamed.append(max(pieces) - at if pieces else 0.0)
            how = [p.get("status", "?") for _, kind, p in frames if kind == "assistant.text.final"]
            how += [p.get("code", "?") + ("+r" if p.get("retryable") else "")
                    for _, kind, p in frames if kind == "error"]
            last = frames[-1] if frames else None
            if last and last[1] == "conversation.state" and how:
                ended.append(max(0.0, last[0] - at))
                ends[" ".join(how)] += 1
        n = len(self.gone_at)
        self.conv, self.readers, self.frames, self.gone_at = {}, {}, {}, {}

        def spread(xs):
            return f"max {max(xs):.3f} s, median {statistics.median(xs):.3f} s" if xs else "-"

        return (f"told gone: {n}; streamed on after: {spread(streamed)}; ended after: "
                f"{spread(ended)}; not ended: {n - len(ended)}; ended as: "
                f"{dict(sorted(ends.items()))}")


class ConversationRename(Kind):
    """Renames (PUT /api/conversations/:id) of conversations, each of its own made just before it
    outside the timing, to the write's marker."""
    name = "conversation-rename"
    twice = False  # a rename sent again writes the same title

    def __init__(self):
        self.lock = threading.Lock()
        self.conv = {}  # user -> the conversation its next write renames

    def before(self, client, marker, stop):
        conv = new_conversation(client, "önce " + marker, stop)
        if conv is None:
            return False
        with self.lock:
            self.conv[client.user] = conv
        return True

    def send(self, client, marker, i):
        with self.lock:
            conv = self.conv[client.user]
        return client.call("PUT", f"/api/conversations/{conv}", {"title": marker})

    def stored(self, port, users):
        return collections.Counter(t for u in users for t in listed(port, u, "/api/conversations",
                                                                   "title"))


HELD_FOR = 2.5  # how long a held insert takes to land: past the 2 s a request waits (--held-for)
RESTART = False  # --restart
# The proxy holds the next insert of any write: one write of the held kinds arms it at a time.
HOLD_LOCK = threading.Lock()


def sent_until(call, ok, tries=20):
    """call() again while it is answered otherwise than `ok` (a 503 invites it), at most `tries`
    times: the last (status, body)."""
    for _ in range(tries):
        status, body = call()
        if status in ok:
            break
        time.sleep(0.1)
    return status, body


class HeldCreateDelete(Kind):
    """A create whose first insert is held HELD_FOR s on its way (the proxy's hold_next, armed
    for one write at a time), sent again while answered 503 as the answer invites, then deleted
    (sent again while 503): a workflow, a conversation or a question sent with notify.ask, by
    turns. The delete is the write told. Beside the table, once the faults have stopped and 12 s
    more have passed: deletes told done (204) whose record is served again, or stored again
    (read past the server)."""
    name = "held-create"
    twice = False
    most = 24  # each holds the proxy's hold for about 2 s
    RECORDS = ("workflow", "conversation", "question")

    def __init__(self):
        self.lock = threading.Lock()
        self.made = {}  # marker -> (record kind, user, id) once created
        self.back = {}  # marker -> (served, stored), per stored()

    def create(self, client, record, marker):
        if record == "workflow":
            return client.call("POST", "/api/workflows", {"name": marker, **FLOW})
        if record == "conversation":
            return client.call("POST", "/api/conversations", {"title": marker})
        return client.call("POST", "/api/tools/notify.ask/execute",
                           {"input": {"to": "alici-" + client.user, "text": marker}})

    @staticmethod
    def id_of(record, body):
        j = json.loads(body)
        if record == "question":
            return j["output"]["questionId"]
        return j[record]["id"]

    def send(self, client, marker, i):
        record = self.RECORDS[i % len(self.RECORDS)]
        ok = (200,) if record == "question" else (201,)
        with HOLD_LOCK:
            self.proxy.hold_next = HELD_FOR
            status, body = self.create(client, record, marker)
        if status not in ok:
            status, body = sent_until(lambda: self.create(client, record, marker), ok)
        if status not in ok:
            return status, body
        rid = self.id_of(record, body)
        path = {"workflow": "/api/workflows/", "conversation": "/api/conversations/",
                "question": "/api/notifications/"}[record]
        with self.lock:
            self.made[marker] = (record, client.user, rid)
        status, body = sent_until(lambda: client.call("DELETE", path + rid), (204, 404))
        if status == 204 and RESTART:
            self.restart()
        return status, body

    def served(self, port, record, user, rid):
        if record == "question":
            status, _ = Client(port, "alici-" + user).call("GET", f"/api/notifications/{rid}")
        elif record == "workflow":
            status, _ = Client(port, user).call("GET", f"/api/workflows/{rid}")
        else:
            status, _ = Client(port, user).call("GET", f"/api/conversations/{rid}")
        if status not in (200, 404):
            raise SystemExit(f"reading {record} {rid} back answered {status}")
        return status == 200

    def stored(self, port, users):
        time.sleep(12)  # what the server removes by itself within seconds is not counted
        self.back = {}
        gone = collections.Counter()
        colls = {"workflow": "workflows", "conversation": "conversations",
                 "question": "notifications"}
        for marker, (record, user, rid) in list(self.made.items()):
            served = self.served(port, record, user, rid)
            kept = count_where(self.db_port, self.database, colls[record], "_id", rid)
            self.back[marker] = (served, kept > 0)
            if not served and not kept:
                gone[marker] += 1
        return gone

    def note(self, tally):
        done = [m for m, told in tally.told.items() if "saved" in told and m in self.back]
        served = sum(1 for m in done if self.back[m][0])
        stored = sum(1 for m in done if self.back[m][1])
        self.made = {}
        return (f"told done (204): {len(done)}; record back after its 204: served {served}, "
                f"stored {stored}")


class HeldMessageDelete(ConversationDelete):
    """A chat message whose insert is held HELD_FOR s on its way (the proxy's hold_next, armed
    for one write at a time) while its owner deletes the conversation 1.2 s after sending it
    (sent again while 503): the delete is the write told. Conversations are made beforehand as
    for workflow-delete, without a message. Beside the table, once the faults have stopped and
    12 s more have passed: deletes told done (204) that left messages under their conversation
    (read past the server), with how many."""
    name = "held-message"
    faulted = ()
    most = 24
    FLAP_MADE = 24

    def prepare(self, port, n, workers):
        super().prepare(port, min(n, self.most), workers)

    def make(self, client, name, stop):
        body = until_answered(stop, lambda: client.call("POST", "/api/conversations",
                                                         {"title": name}),
                              (201,), f"making {name}")
        return None if body is None else json.loads(body)["conversation"]["id"]

    def send(self, client, marker, i):
        conv = self.made[marker][1]
        try:
            sock = open_websocket(client.port, headers=[("X-Kuvo-User", client.user)])
        except (OSError, RuntimeError):
            return 0, ""
        try:
            with HOLD_LOCK:
                self.proxy.hold_next = HELD_FOR
                send_message(sock, os.urandom(8).hex(), conv, f"{marker} yolda kalan mesaj")
                time.sleep(1.2)
                status, body = sent_until(
                    lambda: client.call("DELETE", f"/api/conversations/{conv}"), (204, 404))
                if status == 204 and RESTART:
                    self.restart()
                return status, body
        finally:
            sock.close()

    def stored(self, port, users):
        time.sleep(12)  # what the server removes by itself within seconds is not counted
        return super().stored(port, users)

    def note(self, tally):
        done = [m for m, told in tally.told.items() if "saved" in told]
        left = [m for m in done if m in self.left]
        self.made = {}
        return (f"told done (204): {len(done)}; messages left under a conversation told "
                f"deleted: {len(left)} ({sum(self.left[m] for m in left)} messages)")


KINDS = {k.name: k for k in (Workflow, Conversation, Memory, MemoryEdit, NotifyAnswer, NotifySend,
                             NotifyAsk, ToolReplace, SkillDuplicate, Registration,
                             WorkflowDelete, RunStart, RunRace, ConversationDelete,
                             ConversationRename, AnswerDelete, HeldCreateDelete,
                             HeldMessageDelete)}


def outcome(status, body):
    if 200 <= status < 300:
        return "saved"
    if status >= 500 or status == 0:
        try:
            message = json.loads(body)["error"]["message"]
        except (ValueError, KeyError, TypeError):
            message = ""
        return "unknown" if "bilinmiyor" in message else "failed"
    return "other"


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.answers = collections.Counter()
        self.told = collections.defaultdict(set)  # marker -> the outcomes of its answers
        self.longest = 0.0
        self.over = 0
        self.sent = 0
        self.users = set()

    def add(self, marker, took, result):
        with self.lock:
            self.sent += 1
            self.answers[result] += 1
            self.told[marker].add(result)
            self.longest = max(self.longest, took)
            self.over += took > BOUND


def timed(kind, client, marker, i):
    t0 = time.monotonic()
    status, body = kind.send(client, marker, i)
    return time.monotonic() - t0, kind.told(status, body)


def run_writes(port, kind, phase, n, workers, resend, tally, stop=None):
    """n writes of the kind (or, with stop, writes until it is set), each worker a client."""

    def more(i):
        if kind.most and i >= kind.most:
            return False
        return i < n if stop is None else not stop.is_set()

    def work(w):
        c = None
        i = w
        while more(i):
            user = kind.user(phase, w)
            if kind.per_user:
                user += f"-{i // workers // kind.per_user}"
            if c is None or c.user != user:
                c = Client(port, user)
                with tally.lock:
                    tally.users.add(user)
            marker = f"{phase}-{i}"
            if not kind.before(c, marker, stop):
                break
            before = None
            for _ in range(3 if resend else 1):
                took, result = timed(kind, c, marker, i)
                tally.add(marker, took, result)
                if before is not None:
                    kind.sent_again(before, result)
                if result not in ("failed", "unknown"):
                    break
                before = result
            i += workers

    ts = [threading.Thread(target=work, args=(w,)) for w in range(workers)]
    for t in ts:
        t.start()
    return ts


def settle(port, proxy, kind):
    """Stops the faults and waits until the database answers (as the kind tells it) and held
    writes have landed."""
    proxy.faults = {}
    proxy.stalled = False
    proxy.stalled_until = 0.0
    held = HELD_FOR if isinstance(kind, (HeldCreateDelete, HeldMessageDelete)) else 0.0
    time.sleep(max(proxy.hold_for, held) + 1.0)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if kind.answering(port):
            return
        time.sleep(0.2)
    raise SystemExit("the database did not answer again")


def report_kind(label, kind, phase, tally, port):
    """The kind's line, for answers the questions left claimed without one, and for
    registrations what those sent again were told."""
    report(label, kind.name, phase, tally, kind.stored(port, sorted(tally.users)), kind.twice)
    if isinstance(kind, Registration) and kind.resent:
        told = ", ".join(f"after {b}: {'409' if n == 'other' else n} {k}"
                         for (b, n), k in sorted(kind.resent.items()))
        print(f"{label:10} {kind.name:14} {phase:7} sent again, told: {told}", flush=True)
        kind.resent.clear()
    note = kind.note(tally)
    if note:
        print(f"{label:10} {kind.name:14} {phase:7} {note}", flush=True)
    if isinstance(kind, NotifyAnswer):
        failed = sum(1 for m in kind.claimed if tally.told[m] == {"failed"})
        print(f"{label:10} {kind.name:14} {phase:7} left claimed without an answer: "
              f"{len(kind.claimed)} (told failed: {failed})", flush=True)


def report(label, name, phase, tally, stored=None, twice=True):
    """A line of the table; without `stored` (a read) nothing is counted as kept. A write is
    "failed, stored" when every answer it got said it failed; "stored twice" is split by whether
    a write sent again had been told it failed, or only that its outcome was unknown."""
    failed_stored, after_failed, after_unknown = "-", "-", "-"
    if stored is not None:
        failed_stored = sum(1 for m, r in tally.told.items() if r == {"failed"} and stored[m] > 0)
        if twice:
            kept = [r for m, r in tally.told.items() if stored[m] > 1]
            after_failed = sum(1 for r in kept if "unknown" not in r)
            after_unknown = sum(1 for r in kept if "unknown" in r)
    a = tally.answers
    print(f"{label:10} {name:14} {phase:7} {tally.sent:6d} {a['saved']:6d} {a['failed']:6d} "
          f"{a['unknown']:7d} {a['other']:6d} {failed_stored:>8} {after_failed:>7} "
          f"{after_unknown:>7} {tally.longest * 1000:8.0f} {tally.over:6d}", flush=True)



def bench(label, binary, upstream_port, args):
    kinds = [KINDS[k]() for k in args.kinds]
    # An answer's claim is a find-and-modify: with answers among the kinds it is dealt faults too.
    writes = FaultProxy.WRITES + (("findAndModify",) if "notify-answer" in args.kinds else ())
    writes += tuple(c for k in kinds for c in k.faulted if c not in writes)
    proxy = FaultProxy(upstream_port, writes=writes)
    proxy.hold_for = args.hold_for
    accounts = {k.accounts for k in kinds}
    if len(accounts) > 1:
        raise SystemExit("registration runs alone: the other kinds write as users named in a "
                         "header, which accounts do not take")
    env = {"KUVO_USERS_ENABLED": "true"} if True in accounts else {}
    for k in kinds:
        env.update(k.env)
    proc, port, fake = start_db_server(binary, label, proxy, "bench_settle", env=env)
    server = {"proc": proc, "port": port, "fake": fake, "env": env, "binary": binary}
    faults = {"cut": args.cut, "lose": args.lose, "hold": args.hold, "stall": args.stall}
    try:
        for k in kinds:
            k.label, k.proxy, k.server = label, proxy, server
            k.db_port, k.database = upstream_port, proc.database
            k.prepare(port, args.writes, args.workers)
        print(f"{'binary':10} {'kind':14} {'phase':7} {'writes':>6} {'saved':>6} {'failed':>6} "
              f"{'unknown':>7} {'other':>6} {'failed,':>8} {'twice,':>7} {'twice,':>7} "
              f"{'max ms':>8} {'> 2 s':>6}", flush=True)
        print(f"{'':10} {'':14} {'':7} {'':6} {'':6} {'':6} {'':7} {'':6} {'stored':>8} "
              f"{'failed':>7} {'unknown':>7}", flush=True)
        for phase, resend in (("once", False), ("resend", True)):
            proxy.faults = dict(faults)
            tallies = {k.name: Tally() for k in kinds}
            threads = []
            for k in kinds:
                threads += run_writes(port, k, phase, args.writes, args.workers, resend,
                                      tallies[k.name])
            for t in threads:
                t.join()
            settle(port, proxy, kinds[0])
            for k in kinds:
                report_kind(label, k, phase, tallies[k.name], port)
        print(f"{label}: faults dealt {dict(sorted(proxy.seen.items()))}", flush=True)

        # Flapping: 1 s silent, 1 s answering.
        stop = threading.Event()
        tallies = {k.name: Tally() for k in kinds}
        threads = []
        for k in kinds:
            threads += run_writes(port, k, "flap", 0, args.workers, False, tallies[k.name], stop)
        reads = Tally()

        def read():
            c = Client(port, "bench-reader")
            while not stop.is_set():
                t0 = time.monotonic()
                status, body = c.call("GET", "/api/notifications")
                reads.add("read", time.monotonic() - t0, outcome(status, body))

        if not any(k.accounts for k in kinds):  # with accounts on it would need a session
            threads.append(threading.Thread(target=read))
            threads[-1].start()
        until = time.monotonic() + args.flap
        while time.monotonic() < until:
            proxy.stalled = True
            time.sleep(1.0)
            proxy.stalled = False
            time.sleep(1.0)
        stop.set()
        for t in threads:
            t.join()
        settle(port, proxy, kinds[0])
        for k in kinds:
            report_kind(label, k, "flap", tallies[k.name], port)
        if reads.sent:
            report(label, "notifications", "flap", reads)
    finally:
        stop_db_server(server["proc"], fake, proxy)


FLOOD_TEXT = "Kargo şirketi teslimat sürelerini kısalttı; bütçe toplantısı yarın sabah. "


def spread(times):
    """Median, p99 and largest of the times, in ms."""
    if not times:
        return "      -        -        -"
    t = sorted(times)
    return (f"{statistics.median(t) * 1000:7.1f} {t[min(len(t) - 1, int(len(t) * 0.99))] * 1000:8.1f} "
            f"{t[-1] * 1000:8.1f}")


def flood(label, binary, upstream_port, args):
    """--flood: another account's searches and listings, quiet and beside one account's uploads
    whose every insert goes unanswered."""
    proxy = FaultProxy(upstream_port)
    proc, port, fake = start_db_server(binary, label, proxy, "bench_flood")
    try:
        other = Client(port, "bench-other")
        for i in range(20):
            status, body = sent_until(lambda: other.call(
                "POST", "/api/knowledge/documents",
                {"title": f"Belge {i}", "text": f"{i:04d} " + FLOOD_TEXT * 40}), (201,))
            if status != 201:
                raise SystemExit(f"seeding answered {status}: {body[:200]!r}")

        def phase(name, flooding, seconds):
            stop = threading.Event()
            times = {"search": [], "list": []}
            uploads = [0]
            rss = [0]
            lock = threading.Lock()

            def read():
                c = Client(port, "bench-other")
                while not stop.is_set():
                    for what, call in (
                            ("search", lambda: c.call("POST", "/api/knowledge/search",
                                                      {"query": "kargo teslimat",
                                                       "mode": "keyword", "limit": 5})),
                            ("list", lambda: c.call("GET", "/api/knowledge/documents?limit=20"))):
                        t0 = time.monotonic()
                        status, _ = call()
                        took = time.monotonic() - t0
                        if status == 200:
                            with lock:
                                times[what].append(took)

            def upload(w):
                c = Client(port, "bench-flood")
                i = 0
                while not stop.is_set():
                    status, body = c.call("POST", "/api/knowledge/documents",
                                          {"title": f"Sel {w}-{i}",
                                           "text": f"{w}-{i} " + FLOOD_TEXT * 2700})
                    i += 1
                    if status != 201:
                        continue
                    with lock:
                        uploads[0] += 1
                    doc = json.loads(body)["document"]["id"]
                    c.call("DELETE", f"/api/knowledge/documents/{doc}")

            def sample():
                while not stop.is_set():
                    rss[0] = max(rss[0], proc_status(proc.pid, "VmRSS"))
                    time.sleep(0.5)

            if flooding:
                proxy.faults = {"lose": 1.0}
            ts = [threading.Thread(target=read) for _ in range(2)]
            ts.append(threading.Thread(target=sample))
            if flooding:
                ts += [threading.Thread(target=upload, args=(w,)) for w in range(8)]
            for t in ts:
                t.start()
            time.sleep(seconds)
            stop.set()
            for t in ts:
                t.join()
            proxy.faults = {}
            for what in ("search", "list"):
                print(f"{label:10} {name:6} {what:6} {len(times[what]):6d} {spread(times[what])} "
                      f"{uploads[0]:8d} {rss[0] / 1024:8.1f}", flush=True)

        print(f"{'binary':10} {'phase':6} {'read':6} {'reads':>6} {'p50 ms':>7} {'p99 ms':>8} "
              f"{'max ms':>8} {'uploads':>8} {'RSS MiB':>8}", flush=True)
        phase("quiet", False, args.flood)
        phase("flood", True, args.flood)
        # Right after: the inserts and tombstones are still followed, nothing else runs.
        phase("after", False, 8)
    finally:
        stop_db_server(proc, fake, proxy)


def options(ap):
    ap.add_argument("--kinds", default="workflow,conversation,memory,memory-edit",
                    type=lambda v: [k for k in v.split(",") if k])
    ap.add_argument("--writes", type=int, default=1000)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--cut", type=float, default=0.05)
    ap.add_argument("--lose", type=float, default=0.05)
    ap.add_argument("--hold", type=float, default=0.05)
    ap.add_argument("--stall", type=float, default=0.002)
    ap.add_argument("--hold-for", type=float, default=1.5)
    ap.add_argument("--flap", type=float, default=30.0)
    ap.add_argument("--held-for", type=float, default=2.5)
    ap.add_argument("--restart", action="store_true")
    ap.add_argument("--flood", type=float, default=0.0)


def run(label, binary, upstream_port, args):
    global HELD_FOR, RESTART
    HELD_FOR, RESTART = args.held_for, args.restart
    if RESTART and (args.workers != 1 or any(k not in ("held-create", "held-message")
                                             for k in args.kinds)):
        raise SystemExit("--restart runs held-create or held-message alone, with --workers 1")
    if args.flood > 0:
        flood(label, binary, upstream_port, args)
    else:
        bench(label, binary, upstream_port, args)


def main():
    each_binary(run, options)


if __name__ == "__main__":
    sys.exit(main())
