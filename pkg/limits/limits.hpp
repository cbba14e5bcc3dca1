#pragma once

#include <cstddef>
#include <cstdint>

// What one caller can make the server hold, and how much of it.
//
// Every account shares one process, so whatever a connection, a socket, a request or an account
// can make the server keep has a bound for that caller and a bound for all callers together. The
// bounds live here, one section per kind of caller, and the README's table of bounds says the
// same thing in words: a new thing a caller can make the server hold joins this list (and that
// table) before it ships. Bounds a setting can change name the setting; the value here is its
// default or the fixed part of the rule.
//
// At a total bound the caller holding the most gives way first, so that one caller cannot fill
// what all of them share.
namespace kuvo::limits {

// ---- A connection; its caller is the client's address ----

// Open connections, upgraded WebSockets included: none per address while there is room; in total
// HTTP_MAX_CONNECTIONS (0 = what the descriptor limit allows). At the total a newcomer takes the
// place of a connection of the address holding the most connections (the newcomer's own when it
// holds as many as any), whatever that one is doing: idle before busy, HTTP before WebSocket,
// then the one idle longest or whose request started first. That one is ended at once (a
// WebSocket with status 1001) and the newcomer is served once it has closed, so the connections
// never pass the total; newcomers waiting so hold a descriptor each, at most
// kNewcomersWaitingForRoom at once, and the next are closed at once.
inline constexpr int kConnectionsTotal = 0;
inline constexpr int kNewcomersWaitingForRoom = 16;
// An IPv6 client is counted by its /64, since one holder commonly has a whole /64 to pick from.
inline constexpr int kConnectionAddressPrefixV6 = 64;
// Time a new connection may stay silent (TLS handshake included) before its first request
// starts; it is closed then.
inline constexpr std::int64_t kFirstRequestSeconds = 5;
// A request's head, one at a time per connection; beyond it 431.
inline constexpr std::size_t kRequestHeadBytes = std::size_t{64} << 10;
// Fields of a request's head (one a header line), and of a chunked body's trailer, which is
// bounded as a head of its own (this many fields, kRequestHeadBytes of them); beyond them 431,
// the field past the bound never made. A field costs some hundred bytes besides its text however
// short its line, so a head of tiny lines would make twenty times its bytes: what a head's and a
// trailer's fields cost counts with the request's bytes in the requests in progress. Browsers,
// proxies and clients send a few dozen; a query's parameters are never made into fields at all
// (a handler looks one up in the query as sent).
inline constexpr std::size_t kRequestHeadFields = 256;
// A request's body, one at a time per connection (WS_MAX_MESSAGE_BYTES, which bounds a WebSocket
// message too); beyond it 413.
inline constexpr std::int64_t kRequestBodyBytes = std::int64_t{1} << 20;
// A body of the routes that take one without an account (registration and login): a name of at
// most 32 letters, a password of at most 128 bytes and a display name, under 1 KiB even with
// every character of the name and password written as a JSON escape, which leaves a display
// name thousands of characters in UTF-8 (over a thousand with each escaped as \uXXXX). A
// larger body is refused with 413 as one past kRequestBodyBytes, from its announced length
// before any of it is read (a chunked one once its bytes pass this), so that a stranger's flood
// of large bodies costs no read and no parse.
inline constexpr std::size_t kAccountBodyBytes = std::size_t{8} << 10;
// A chunked body's framing (its chunks' sizes and extensions, its trailer) counts with its data:
// what a request reads of a body, framing and all, is at most its bound (kRequestBodyBytes, or
// the route's own) and an eighth of it more, at least 1 KiB; chunks of a few hundred bytes or
// more frame in well under that. Past it the request is refused with 413 as a body past its
// bound, and nothing further is read. 0: no bound.
inline constexpr std::size_t kBodyFramingShare = 8;
inline constexpr std::size_t kBodyFramingBytesMin = std::size_t{1} << 10;
constexpr std::size_t FramedBodyBytes(std::size_t bound) {
  if (bound == 0) return 0;
  const std::size_t share = bound / kBodyFramingShare;
  return bound + (share > kBodyFramingBytesMin ? share : kBodyFramingBytesMin);
}
// Bytes a client sends behind a request whose answer is deferred (a login held back), kept to
// serve after it; beyond them the rest is read and dropped and the connection closes after the
// answer. Behind any other answer nothing more is read until it is written: what the client
// sends meanwhile waits in the network's buffers.
inline constexpr std::size_t kPipelinedBytes = kRequestHeadBytes;
// Bytes of requests in progress, all connections together: what heads, bodies and the bytes
// read ahead behind a deferred answer hold from a request's first byte until its answer is
// written, the read buffer whole (a connection waiting for a request holds none). The
// total is this, or kRequestsInTotal of the largest request (head, body and bytes read ahead)
// when that is more, so that a legal request always fits. At the total the address holding the
// most gives way: its connection holding the most is closed at once, unanswered.
inline constexpr std::size_t kRequestBytesTotal = std::size_t{64} << 20;
inline constexpr std::size_t kRequestsInTotal = 4;
// Values parsed from one JSON request body or WebSocket message (every scalar, array and
// object; an object's member once), and the fields of one form (URL-encoded, or every part of a
// multipart one and every header line of a part's head, which is bounded at kRequestHeadBytes as
// a request's head is): a text of tiny values makes some forty times its bytes, so parsing stops
// before it passes this, and a body beyond it is refused with 400. The largest bodies people
// send (a workflow of 100 nodes and 300 edges, a business record, a knowledge text, a chat
// message) make a few thousand. What a request body's values take is counted, as they are made
// (about 128 bytes a value and each long text's bytes, 64 KiB at a time past the first 64 KiB;
// a form's fields and bytes twice over, a URL-encoded form's before any is made), with its
// bytes in the requests in progress until it is answered; a WebSocket message's are at most
// this many on each network thread (about 8 MiB).
inline constexpr std::size_t kParsedValues = std::size_t{1} << 16;

// Password checks held back at once for the pace of logins (each keeps its client's connection
// waiting until a check would pass), over every address and name; a refusal beyond them is
// answered at once with the seconds to wait.
inline constexpr std::size_t kHeldLoginsTotal = 1024;
// Registrations that hash a password, per client address within the login window; beyond them
// 429 with Retry-After. In total: addresses never seen registering before are let in beyond the
// followed ones at most this many times per window.
inline constexpr int kRegistrationsPerAddress = 10;
inline constexpr int kSparedRegistrationsTotal = 1000;
// Names and addresses whose failed logins are followed one by one, and the slots that the keys
// beyond them share: the login limiter holds no more than this, whoever floods it.
inline constexpr std::size_t kLoginKeysTotal = 10000;
inline constexpr std::size_t kLoginSharedSlotsTotal = 4096;

// An answer written a piece at a time as the client reads it (a long listing): a connection holds
// one piece unsent, of about this size (it passes it only by the last step or record put in it),
// and the next is made only once the client has taken the last. A client that takes nothing for
// the write time-out is closed.
inline constexpr std::size_t kAnswerPieceBytes = std::size_t{256} << 10;
// Unsent pieces of such answers, all connections together. A connection whose next piece would
// pass it waits for room, and the connection of the address holding the most that has waited
// longest for its client to read is closed to make it.
inline constexpr std::size_t kUnsentAnswerTotal = std::size_t{64} << 20;

// ---- A WebSocket; its caller is the socket, and the account behind it; the bytes it holds count
// toward its client's address, as a connection's do ----

// Chat turns in flight on one socket (its generation slots); the turns of all sockets together
// are bounded per account and in total below. A "text.message" beyond it is answered with the
// retryable "busy" error frame.
inline constexpr int kTurnsPerSocket = 8;

// Time one inbound message may take to arrive whole, counted from its first bytes: the socket's
// pong wait (WS_PONG_WAIT), else this; pongs do not extend it. Past it the socket ends as when its
// read deadline passes. Its total is what slow messages hold: their bytes count in the total of
// messages still arriving below, their sockets in the open connections.
inline constexpr std::int64_t kWsMessageWaitSeconds = 60;
// Bytes of inbound messages still arriving, counted as received (the text is kept in pieces that
// take about as much, not in a buffer grown by doubling) with the read buffer each arrives
// through, which is no larger than 4 KiB or the message so far, and 64 KiB at most: per socket one
// message of WS_MAX_MESSAGE_BYTES (kRequestBodyBytes), a larger one closed with status 1009; in
// total this, or kWsUnfinishedMessages of the largest messages when that is more. At the total
// the address holding the most gives way: its socket holding the most is closed with status
// 1009. Between messages a socket keeps a read buffer of at most 4 KiB. A message once whole is
// read on a network thread before its socket reads on, so no more than one a network thread is
// held whole; what it asks for counts where that work does (turns, recordings).
inline constexpr std::size_t kWsUnfinishedBytesTotal = std::size_t{64} << 20;
inline constexpr std::size_t kWsUnfinishedMessages = 4;

// Outbound frames queued on one socket while its client does not take what it was sent
// (WS_OUTBOUND_BUFFER); past them the socket is closed as a slow client.
inline constexpr int kWsUnsentFramesPerSocket = 256;
// Bytes of outbound frames queued on one socket and not yet written while its client does not
// take what it was sent (a write is stalled): a full replay on connect and a long answer fit
// well inside it. Past it the socket is closed as a slow client, as when its queue is full.
inline constexpr std::size_t kWsUnsentBytesPerSocket = std::size_t{4} << 20;
// The same bytes over every socket, the frames being written counted once, as the write buffer
// that holds them (their text is let go once copied there); at the total the address holding the
// most gives way: its stalled socket holding the most is closed as a slow client. A socket that
// has nothing to write keeps a write buffer of at most 4 KiB.
inline constexpr std::size_t kWsUnsentBytesTotal = std::size_t{64} << 20;

// A voice recording in progress: one per socket, of at most STT_MAX_BYTES and STT_MAX_SECONDS,
// past which it is cut and its transcription refused as too long.
inline constexpr std::int64_t kRecordingBytes = std::int64_t{8} << 20;
inline constexpr std::int64_t kRecordingSeconds = 30;
// Bytes of every recording in progress together; a piece that would pass it makes the recording
// holding the most give way first, cut in the same way. A piece larger than the total itself
// (STT_MAX_BYTES set above it) cuts only its own recording.
inline constexpr std::int64_t kRecordingBytesTotal = std::int64_t{128} << 20;

// Threads of a socket's work that may wait, other than its chat turns (which the turn slots
// bound): the frames answered from a store or a held form, the voice frames that stop a speaker,
// a recording's transcription, the login check and the replay when a socket opens, and the
// speaking of an answer, only while a piece waits to be spoken (a speaker waiting for the next
// sentence holds none). Shared out by caller as the request threads are, but apart from them,
// so frames never wait behind requests nor requests behind frames: one account's sockets (those
// opened with its login) run at most 8 such at once, one address's (its sockets without a login
// and those of every account using it) at most 16; in total 16 a core and at least 256, sized
// for threads that wait, as the request threads' total is (see there), so that it takes sixteen
// addresses holding all they may to fill it. Work beyond its caller's share waits for one of its caller's own to end, holding no thread: a
// frame's socket reads nothing further meanwhile (a transcription lets reading go on once it has
// taken its recording), a speaker's pieces queue (32 at most), and a socket that closes takes
// back what of it still waits, unrun. Nothing is refused: at the total a thread that comes free
// goes to the waiting address holding the fewest, then to its account holding the fewest.
inline constexpr int kWsFrameThreadsPerCore = 16;
inline constexpr int kWsFrameThreadsLeast = 256;
inline constexpr int kWsFrameThreadsPerAccount = 8;
inline constexpr int kWsFrameThreadsPerAddress = 16;

// ---- A request ----

// Request threads: those that run the handlers which may wait on the database, the model, files
// or the network. One account's requests hold at most 8 of them at once, and one address's (its
// requests without an account and those of every account using it, such as the ones it
// registered) at most 16. A request has an account only through a login's token: without
// accounts, and for the API key's caller, the users X-Kuvo-User names share their address's 16.
// A running thread cannot be made to give way, and most of these wait on a peer that may take
// its time, so the total is sized for threads that wait: 16 a core and at least 256, of which
// one address holds a sixteenth. It takes sixteen addresses holding all they
// may to fill it, and while fewer do, another caller's request starts at once. A
// request beyond its caller's share waits for one of its caller's own to end. At the total a
// thread that comes free goes to the waiting address holding the fewest, and within it to the
// account holding the fewest, so the caller holding the most waits first. A request that found
// no thread within kRequestThreadWaitSeconds is answered 503 "sunucu meşgul: istek sıra
// beklerken süresi doldu ve hiç çalıştırılmadı; biraz sonra yeniden deneyin" and never runs.
// A thread ends after 30 s without work, and what a burst's threads freed goes back to the
// system within about a second of their end (WorkerPool::GiveBack).
inline constexpr int kRequestThreadsPerCore = 16;
inline constexpr int kRequestThreadsLeast = 256;
inline constexpr int kRequestThreadsPerAccount = 8;
inline constexpr int kRequestThreadsPerAddress = 16;
inline constexpr std::int64_t kRequestThreadWaitSeconds = 30;

// ---- An account ----

// Login sessions one account keeps; a login beyond them ends the account's oldest, as a logout
// would (its sockets close with status 1008).
inline constexpr std::size_t kSessionsPerAccount = 100;
// Login sessions of every account together; at the total, a login ends the oldest session of
// the account holding the most, in the same way.
inline constexpr std::size_t kSessionsTotal = 100000;

// Long-term memories one account keeps (MEMORY_MAX_PER_USER); an add beyond them fails with the
// memory limit's validation error and nothing is evicted. Their bytes count in the stored bytes
// below.
inline constexpr int kMemoriesPerAccount = 500;
// Notifications one account sends per hour, and open questions waiting for one receiver; a send
// beyond them fails with the service's validation error, which fails the tool call with its
// words (the tool route answers 502 "internal", as for every failed tool call). Their bytes
// count in the stored bytes below.
inline constexpr int kNotificationsPerHour = 20;
inline constexpr int kOpenQuestionsPerReceiver = 10;
// Workflow runs going at once over every account (WORKFLOW_MAX_CONCURRENT); one account may hold
// at most half of them, and a run beyond its share is answered 429. At the total, a caller
// holding fewer makes the newest run of the caller holding the most give way (the address group
// holding the most, then its account holding the most; see Slots): that run is cancelled as the
// user's cancel would, and the newcomer's starts once it has ended. Beyond that, 429.
inline constexpr int kWorkflowRunsTotal = 4;
// What one workflow run may hold: one value, and all its values together; the step, or the run,
// that would pass them fails.
inline constexpr std::size_t kRunValueBytes = std::size_t{2} << 20;
inline constexpr std::size_t kRunValuesBytes = std::size_t{8} << 20;

// Uploads the store could not bring to an end while their request ran (a document answered as
// stored whose status is not "ready" yet, or what an upload not told saved may still leave in
// the store), kept to be settled in the background once the store answers: per account and in
// total. Beyond them the account's oldest gives way, at the total the oldest of the account
// holding the most; what gives way is settled by the repair at the next start.
inline constexpr int kUnsettledUploadsPerAccount = 64;
inline constexpr int kUnsettledUploadsTotal = 4096;

// Inserts sent to the database whose reply never came, followed for as long as they may still
// land (storage::LateWrites), and deletes told done that one of them may have come too late for,
// whose removal is sent again until it can no longer land: per account (a record that names no
// account counts toward its parent record: a message toward its conversation) and in total.
// Beyond an account's share its oldest is forgotten; at the total, the oldest of the account
// holding the most. A copy an insert forgotten so followed that lands after its delete stays
// (a child until the next start).
inline constexpr int kLateInsertsPerAccount = 8192;
inline constexpr int kLateInsertsTotal = 65536;
inline constexpr int kLateDeletesPerAccount = 512;
inline constexpr int kLateDeletesTotal = 4096;
// How long after its caller was told an insert whose reply never came is taken to be able to
// land: a database or a network may carry a write that long. An unknown outcome is told within
// the store's time-out (MONGO_CONNECT_TIMEOUT) of the send, so the window runs that much longer
// from the send.
inline constexpr int kLateWriteWindowSeconds = 120;
// The removal of a tombstone is sent at once, then again after a pause that doubles from
// kLateSweepFirstPauseMs up to kLateSweepPauseMaxMs: a late copy is taken out within that
// pause of landing, and read by nobody meanwhile.
inline constexpr int kLateSweepFirstPauseMs = 200;
inline constexpr int kLateSweepPauseMaxMs = 5000;

// Creates of a workflow (its copies and run starts among them), a conversation or a skill's copy
// answered as of unknown outcome, remembered in memory by their account and a hash of what they
// asked for, with the id and times the server gave them, so that the same create sent again is
// stored under the same id and kept once: per account and in total, for each kind of create, for
// kUnknownCreateSeconds at most. An entry ends sooner once a create sent again finds the record
// stored or stores it.
// Beyond the bounds the account's oldest is forgotten, at the total the oldest of the account
// holding the most; the same create sent after its entry went, or after a restart, is a new one.
// Ten minutes: a write still on its way lands within seconds, and a client told that the outcome
// is unknown sends the same request again once the database answers, well within them; the same
// body sent later is more likely meant as a new record.
inline constexpr int kUnknownCreatesPerAccount = 64;
inline constexpr int kUnknownCreatesTotal = 4096;
inline constexpr std::int64_t kUnknownCreateSeconds = 600;

// Chat turns in flight for one account across all its sockets, each holding a thread and the
// model call's descriptors while it runs; a "text.message" beyond it is answered with the same
// retryable "busy" error frame as a socket's own bound, and runs nothing.
inline constexpr int kTurnsPerAccount = 16;
// Chat turns in flight over every account: the threads and model calls of the process, in front
// of one local model server that answers a few at a time anyway. At it, a caller holding fewer
// makes the newest turn of the caller holding the most give way (the address group holding the
// most, then its account holding the most; see Slots): that turn is interrupted as the client's
// "conversation.cancel" would (reason "preempted"), and the newcomer's starts once it has
// ended. Beyond that the same "busy".
inline constexpr int kTurnsInTotal = 64;

// sys.exec programs running at once for one account, with accounts on (without them every
// call is the one default user's and only the total counts); each holds a thread of the
// server (the request's or the turn's) while it runs. A call beyond it fails at once with
// "süreç başlatılamadı: bu hesabın aynı anda çalışan 4 programı var; biri bitince yeniden
// deneyin".
inline constexpr int kExecRunsPerAccount = 4;
// sys.exec programs running at once for all callers together: half the smallest pool of
// request threads, so that other requests always find threads free. At it a caller holding
// fewer makes the newest run of the caller holding the most give way, counted as chat turns
// are (the address group holding the most, then its account holding the most; see Slots): its
// program is ended as a cancelled call's is, and the newcomer's starts once it has ended. Four
// accounts fill it, but the accounts one address registers, however many, keep no other
// address out: only 16 addresses holding one program each do. A call that makes nobody give
// way fails at once with "süreç başlatılamadı: sunucuda aynı anda çalışan 16 program var; ...".
inline constexpr int kExecRunsTotal = 16;

// Text searches (scans of the account's records for a phrase: listings of its documents or
// workflows by a phrase, the reads of its knowledge chunks a search makes, and the listings of
// the skills or tools by a phrase and the searches of the skills it asks for) one account runs
// in the database at once; in total every account's share, within the database's pool of
// connections (100 by default). A search beyond it waits for one of the account's own to end,
// within the store's time-out, then is answered 503: its slow searches never hold the
// connections others need. The in-memory stores hold an account to the same share of the same
// searches, all stores together; there a search beyond it waits for one of the account's own to
// end at most kSearchTurnWaitSeconds, then is answered 503 with limits::ErrSearchesBusy. In
// total every account's share, each within the account's own records or one slice of the shared
// ones (see the stores' locks below).
inline constexpr int kAccountTextSearches = 2;
inline constexpr std::int64_t kSearchTurnWaitSeconds = 5;

// Locks of the in-memory stores that reads and searches hold. The knowledge, workflow,
// conversation and memory stores keep each account's records under a lock of that account's own
// (limits::Partitions), so a read or search of one account holds only its own lock, never the
// one another account's write takes. A knowledge search holds it one slice of at most
// kStoreReadSlice chunks at a time, and a writer waiting for an account's lock goes before the
// readers that come after it, so the account's own writes wait for one slice, not the whole
// search. The skill and tool stores, whose records belong to no account, keep one lock each for
// every caller, which a waiting writer also takes before later readers: a listing holds it one
// slice of at most kSharedStoreReadSlice records at a time (limits::ReadBySlices) and copies
// only the page it answers, so a write waits for one slice at most. The account store copies
// only the page of a listing of accounts. The notification store, whose messages belong to a
// sender and a receiver, keeps one lock, but every read goes through the caller's own messages
// and a listing takes it for reading only (expired questions are found by their expiry). Per
// account: its own lock, or one slice of a shared one, within its share of searches above; in
// total one lock per account and one per shared store, none held longer than a slice, so nobody
// has to give way.
inline constexpr std::size_t kStoreReadSlice = 2048;
// A slice of the skill or tool stores: a listing by a phrase folds the name and description of
// each record it passes (a few KB, against a chunk's few hundred bytes), and everyone's writes
// wait for the slice, so it is shorter.
inline constexpr std::size_t kSharedStoreReadSlice = 256;

// Bytes of records one account keeps in the in-memory stores (documents with their chunks and
// vectors, workflows, conversations with their messages, memories, notifications, skills, tools,
// profiles), all stores together; the write that would pass it is refused with 413 "too_large"
// and nothing of it is stored. Deletes give the bytes back.
inline constexpr std::size_t kStoredBytesPerAccount = std::size_t{256} << 20;
// The same bytes of all accounts together; past it every write that adds bytes is refused in
// the same way, whoever sends it.
inline constexpr std::size_t kStoredBytesTotal = std::size_t{4} << 30;
// Bytes of business records (counted as the records file writes them) one account holds: the
// records it added or last made larger, since the server started; records the file held at the
// start belong to nobody and count in the total only. With accounts off every caller is one and
// only the total counts. A biz.add or biz.update that would take its account past it fails with
// "şirket kayıtlarında bu hesabın yeri doldu ..." and changes nothing; deletes give bytes back.
inline constexpr std::int64_t kBizRecordBytesPerAccount = std::int64_t{1} << 20;
// The same bytes of every account together. Stored records are never dropped to make room, so
// past this total the accounts holding more than kBizRecordBytesSmallHolder give way by being
// refused, while one holding less may still write up to that much, until the ceiling; past the
// ceiling every write that adds bytes is refused. Each add rewrites the whole file under the
// store's lock, so these also bound what one add costs the others.
inline constexpr std::int64_t kBizRecordBytesTotal = std::int64_t{8} << 20;
inline constexpr std::int64_t kBizRecordBytesSmallHolder = std::int64_t{128} << 10;
inline constexpr std::int64_t kBizRecordBytesCeiling = std::int64_t{10} << 20;
// Finished workflow executions the in-memory store keeps for one account, by count and by bytes;
// a newer one finishing drops the account's oldest. Running ones are never dropped.
inline constexpr std::size_t kKeptExecutionsPerAccount = 1000;
inline constexpr std::size_t kKeptExecutionBytesPerAccount = std::size_t{256} << 20;
// Bytes of finished executions kept for all accounts together; past it the account holding the
// most drops its oldest finished ones first.
inline constexpr std::size_t kKeptExecutionBytesTotal = std::size_t{1} << 30;

}  // namespace kuvo::limits
