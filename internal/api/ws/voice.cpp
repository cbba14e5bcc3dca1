// Voice input and spoken output of a session. The handlers run one frame at a time (dispatch.cpp);
// the interception hooks on whatever thread sends a frame (usually a generation thread); the
// speaker's task, on a frame thread while pieces wait, is the only caller of the synthesizer.

#include "internal/api/ws/voice.hpp"

#include <chrono>
#include <utility>

#include "internal/api/ws/session.hpp"
#include "internal/stt/stt.hpp"
#include "internal/tts/tts.hpp"
#include "pkg/base64/base64.hpp"

namespace kuvo::ws {

namespace p = protocol;

namespace {

// Turns a session's recorded audio into text messages, and the text of its answers into audio
// frames. An answer's frames pass through interceptSpeech, which starts a speaker, collects the
// deltas, cuts off finished sentences and puts them as numbered pieces into a bounded queue. A
// pool task drains that queue, synthesizes each piece and sends the audio, then the closing
// "tts.done". The current speaker lives in speech_ under ttsMu, the queue's state under its own
// mutex; neither lock is held while the other is taken. A new answer, a stop request or a new
// recording cancels the speaker through stopSpeaking.
constexpr std::size_t kSpeechQueue = 32;
constexpr int kPieceSize = 160;

// What the client is told about a failure. The code is a view and owns nothing, so it has to point
// at constants that outlive the value.
struct mapped {
  std::string_view code;
  std::string message;
  bool retryable = false;
};

// The first matching kind decides, and an unknown error becomes a plain internal one. Only an
// engine failure is marked retryable, since the other cases would fail again unchanged.
mapped voiceError(const Error& err) {
  if (errors::Is(err, stt::ErrNotConfigured)) {
    return {p::kCodeNotImplemented, "sesli giriş yapılandırılmamış (STT_URL)"};
  }
  if (errors::Is(err, stt::ErrNotStarted)) return {p::kCodeBadRequest, "kayıt başlatılmamış"};
  if (errors::Is(err, stt::ErrNoAudio)) return {p::kCodeBadRequest, "ses kaydı boş"};
  if (errors::Is(err, stt::ErrTooLong)) return {p::kCodeTooLarge, "ses kaydı çok uzun"};
  if (errors::Is(err, stt::ErrEngine)) {
    return {p::kCodeLLMError, "konuşma tanıma motoru yanıt vermedi", true};
  }
  return {p::kCodeInternal, "ses işlenemedi"};
}

mapped ttsError(const Error& err) {
  if (errors::Is(err, tts::ErrNotConfigured)) {
    return {p::kCodeNotImplemented, "sesli çıkış yapılandırılmamış (TTS_URL)"};
  }
  if (errors::Is(err, tts::ErrEmptyText)) return {p::kCodeBadRequest, "okunacak metin yok"};
  if (errors::Is(err, tts::ErrTextTooLong)) {
    return {p::kCodeTooLarge, "seslendirilecek metin çok uzun"};
  }
  if (errors::Is(err, tts::ErrEngine)) return {p::kCodeLLMError, "ses motoru yanıt vermedi", true};
  return {p::kCodeInternal, "ses üretilemedi"};
}

// An empty string counts as blank too. Only ASCII whitespace is looked for, so a no-break space
// counts as text.
bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// A piece the engines would be given nothing of, blank or not: they speak its plain text, where a
// sentence such as the "7." that ends "Cevap: 7" goes as a list number. Asked, an engine refuses
// it, which would end the answer's speech with an error and without its "tts.done".
bool readsAsNothing(std::string_view piece) { return tts::Plain(piece).empty(); }

// A missing payload, a missing key and a value that is not a string all give "", which callers
// cannot tell from an empty string.
std::string payloadString(const p::Outbound& frame, const char* key) {
  const std::optional<nlohmann::ordered_json> payload = p::PayloadOf(frame);
  if (!payload || !payload->is_object()) return "";
  auto it = payload->find(key);
  return it != payload->end() && it->is_string() ? it->get<std::string>() : "";
}

// The "tts.done" that ends a speaker's answer; under the speaker's lock.
p::Outbound doneFrame(const speechQueue& q) {
  p::TTSDonePayload done;
  done.ConversationID = q.who.convID;
  done.MessageID = q.who.msgID;
  // Pieces that were synthesized, not those queued: dropped or failed ones are not counted.
  done.Sentences = q.pieces;
  done.Bytes = q.bytes;
  done.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - q.started)
                        .count();
  return p::NewOutbound(p::kServerTTSDone, q.who.convID, done);
}

}  // namespace

speechState::~speechState() {
  // Ends the context of a speaker still installed, so that synthesis under way does not go on for
  // a session that is gone.
  if (ttsCancel) ttsCancel();
}

// Gives the byte offset just past the last finished sentence and the one whitespace after it, or 0
// when none is finished. In "Merhaba. Nas" the full stop is at 7 and the space at 8, so the result
// is 9. The point in "3.5" ends nothing, as no whitespace follows.
std::size_t lastSentenceEnd(std::string_view s) {
  static constexpr std::string_view kEllipsis = "\u2026";
  static constexpr std::string_view kGuillemet = "\u00BB";
  std::size_t last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t j;
    if (s[i] == '.' || s[i] == '!' || s[i] == '?') {
      j = i + 1;
    } else if (s.substr(i).starts_with(kEllipsis)) {
      j = i + kEllipsis.size();
    } else {
      continue;
    }
    const std::string_view rest = s.substr(j);
    // One closing quote or bracket still belongs to the sentence: in "(Dur.) Sonra" the stop is at
    // 4, the bracket at 5 and the space at 6, which gives 7.
    if (rest.starts_with(kGuillemet)) {
      j += kGuillemet.size();
    } else if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'' || rest[0] == ')' ||
                                 rest[0] == ']')) {
      j += 1;
    }
    // A mark at the very end of the text does not count, because the next delta may continue it,
    // as "3." becomes "3.5". finishSpeech picks up what is left that way.
    if (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\f' ||
                         s[j] == '\r')) {
      last = j + 1;
    }
  }
  return last;
}

// ---------------------------------------------------------------------------------------------
// Voice input

bool Session::sttEnabled() const { return hub_->HasSTT() && hub_->stt_->Enabled(); }

void Session::handleVoiceStart(const p::Inbound& in) {
  // Comes before the checks, so the speaker falls silent even when the recording is then refused.
  if (stopSpeaking()) sendStopped(in.ConversationID);
  if (!sttEnabled()) {
    sendError(in.ConversationID, in.ID, p::kCodeNotImplemented,
              "sesli giriş yapılandırılmamış (STT_URL)");
    return;
  }
  auto payload = p::DecodeOptionalPayload<p::VoiceStartPayload>(in);
  if (!payload) {
    sendError(in.ConversationID, in.ID, p::kCodeBadRequest, "voice.start payload'ı geçersiz");
    return;
  }
  // The recording is kept under the session's id; the later audio and stop frames reach it by the
  // same id.
  hub_->stt_->Start(id_, payload->Mime);
  // The conversation named by the frame itself wins over the one in its payload.
  const std::string conversation =
      in.ConversationID.empty() ? payload->ConversationID : in.ConversationID;
  p::Outbound state = p::NewOutbound(p::kServerConversationState, conversation,
                                     p::StatePayload{std::string(p::kStateThinking)});
  state.ReplyTo = in.ID;
  send(std::move(state));
}

// A chunk that is accepted gets no answer; the client hears back only about a refused one.
void Session::handleVoiceAudio(const p::Inbound& in) {
  if (!sttEnabled()) {
    sendError(in.ConversationID, in.ID, p::kCodeNotImplemented, "sesli giriş yapılandırılmamış");
    return;
  }
  auto payload = p::DecodePayload<p::VoiceAudioPayload>(in);
  if (!payload) {
    sendError(in.ConversationID, in.ID, p::kCodeBadRequest, "voice.audio payload'ı geçersiz");
    return;
  }
  auto bytes = base64::Decode(payload->Data);
  if (!bytes) {
    sendError(in.ConversationID, in.ID, p::kCodeBadRequest, "ses verisi base64 değil");
    return;
  }
  hub_->stt_->Append(id_, *bytes);
}

void Session::handleVoiceStop(const p::Inbound& in) {
  if (!sttEnabled()) {
    sendError(in.ConversationID, in.ID, p::kCodeNotImplemented, "sesli giriş yapılandırılmamış");
    return;
  }
  auto payload = p::DecodeOptionalPayload<p::VoiceStopPayload>(in);
  if (!payload) {
    sendError(in.ConversationID, in.ID, p::kCodeBadRequest, "voice.stop payload'ı geçersiz");
    return;
  }
  const std::string conversation =
      in.ConversationID.empty() ? payload->ConversationID : in.ConversationID;
  auto self = shared_from_this();
  // The job may outlive this call, so it holds the session by shared_ptr and copies the id and
  // conversation instead of referring to the frame.
  auto transcribe = [self, conversation, frame_id = in.ID](const std::function<void()>& read_on) {
    // The next frames are read once the recording is taken: a "voice.start" among them begins
    // the next one.
    auto transcript = self->hub_->stt_->Stop(self->ctx_, self->id_, read_on);
    if (!transcript) {
      self->hub_->log_->Warn("ses tanınmadı", {{"err", transcript.error()}});
      mapped m = voiceError(transcript.error());
      self->sendError(conversation, frame_id, m.code, std::move(m.message), m.retryable);
      return;
    }
    // An empty transcript is still reported, with sent false, so that the client learns the
    // recording led to no message.
    const bool sent = !transcript->text.empty();
    p::Outbound detected = p::NewOutbound(
        p::kServerVoiceDetected, conversation,
        p::VoiceDetectedPayload{
            conversation, transcript->text,
            std::chrono::duration_cast<std::chrono::milliseconds>(transcript->duration).count(),
            sent});
    detected.ReplyTo = frame_id;
    self->send(std::move(detected));
    if (sent) {
      // From here the transcript is handled like a typed message under the id of the "voice.stop"
      // frame. The detected text has been sent before, so the client gets it ahead of the answer's
      // frames.
      p::Inbound as_text{std::string(p::kClientTextMessage), frame_id, conversation,
                         std::nullopt};
      self->startGeneration(std::move(transcript->text), "", as_text);
    }
  };
  // Transcribing can take a while: the read loop goes on meanwhile.
  goJobReadingOn(std::move(transcribe));
}

// ---------------------------------------------------------------------------------------------
// Spoken output

void Session::handleTTSMode(const p::Inbound& in) {
  if (!hub_->HasTTS()) {
    sendError(in.ConversationID, in.ID, p::kCodeNotImplemented,
              "sesli çıkış yapılandırılmamış (TTS_URL)");
    return;
  }
  // A missing or undecodable payload leaves this false and so turns speech off instead of being
  // answered with an error.
  bool enabled = false;
  if (in.Payload) {
    if (auto payload = p::DecodePayload<p::TTSModePayload>(in)) enabled = payload->Enabled;
  }
  {
    std::lock_guard lock(mu_);
    speech_.ttsOn = enabled;
  }
  // The flag is cleared first: with the order reversed, an answer starting in between would
  // install a new speaker that nothing here stops.
  if (!enabled) stopSpeaking();
}

// Ends the current speech but leaves the mode on, so the next answer is spoken again.
void Session::handleTTSStop(const p::Inbound& in) {
  if (stopSpeaking()) sendStopped(in.ConversationID);
}

void Session::sendStopped(const std::string& conversation) {
  p::TTSDonePayload done;
  done.ConversationID = conversation;
  done.Stopped = true;
  // Like every speech frame it carries the conversation only, not the frame that stopped it.
  send(p::NewOutbound(p::kServerTTSDone, conversation, done));
}

bool Session::speaking() const {
  if (!hub_->HasTTS()) return false;
  // ttsOn is guarded by the session's mu_, unlike the speaker's state in speech_, which ttsMu
  // guards.
  std::lock_guard lock(mu_);
  return speech_.ttsOn;
}

void Session::interceptSpeech(const p::Outbound& frame) {
  if (frame.Type == p::kServerAssistantThinking) {
    if (!speaking()) return;
    startSpeaker(frame.ConversationID, payloadString(frame, "messageId"));
  } else if (frame.Type == p::kServerAssistantTextDelta) {
    if (!speaking()) return;
    feedSpeech(payloadString(frame, "delta"));
  } else if (frame.Type == p::kServerAssistantTextFinal) {
    if (!speaking()) return;
    // A final frame with another status closes nothing here; the speaker then stays installed
    // until stopSpeaking, which the next startSpeaker also calls.
    if (payloadString(frame, "status") == "complete") finishSpeech();
  }
}

// Takes the speaker out of speech_ in one step under the lock, so of two concurrent callers only
// one gets it and returns true. The rest happens outside the lock, since endSpeaker may wait for
// the running task while other threads need ttsMu to feed text.
bool Session::stopSpeaking() {
  CancelFunc cancel;
  std::shared_ptr<speechQueue> q;
  {
    std::lock_guard lock(speech_.ttsMu);
    cancel = std::exchange(speech_.ttsCancel, nullptr);
    speech_.ttsJobs = nullptr;
    q = std::exchange(speech_.ttsWait, nullptr);
    speech_.tts.reset();
    speech_.speechBuf.clear();
  }
  if (!cancel) return false;
  // Has to precede endSpeaker, which waits for a running task: the ended context is what makes
  // that task give up its remaining pieces.
  cancel();
  if (q) endSpeaker(q);
  return true;
}

// Must not be called from the speaker's own task, which would wait for itself.
void Session::endSpeaker(const std::shared_ptr<speechQueue>& q) {
  FairPool::Ticket ticket;
  std::optional<p::Outbound> done;
  {
    std::unique_lock lock(q->mu);
    // From now on putSpeech refuses pieces, including those of a caller that fetched the queue
    // before the stop.
    q->closed = true;
    if (q->running) {
      // It ends soon, its context having ended; what it sends comes before the stop's frame.
      q->idle.wait(lock, [&] { return !q->busy; });
      return;
    }
    if (q->over) return;
    // Its task has not started, if one is posted at all: the speaker ends here as the task
    // would have (an idle one with its own "tts.done"), and the task does nothing if it starts.
    q->over = true;
    // Busy but not running means the task is posted or just being posted. In the second case the
    // ticket may not be stored yet, and postSpeaker does the withdrawing once it sees over.
    if (q->busy) ticket = q->ticket;
    // With pieces still waiting the answer is cut short, so no regular "tts.done" is sent for it.
    if (!ctx_.Done() && q->jobs.empty()) done = doneFrame(*q);
  }
  if (ticket) withdrawSpeaker(*q, ticket);
  if (done) send(std::move(*done));
}

void Session::withdrawSpeaker(speechQueue& q, const FairPool::Ticket& ticket) {
  // When the pool no longer gives the task back, runSpeaker clears busy itself. When it does, the
  // steps below stand in for the task, including the jobDone that its goJob calls for.
  if (!hub_->frames_->Withdraw(ticket)) return;
  {
    std::lock_guard lock(q.mu);
    q.busy = false;
  }
  q.idle.notify_all();
  jobDone();
}

void Session::startSpeaker(const std::string& conversation, const std::string& message) {
  if (!hub_->HasTTS()) return;
  for (;;) {
    // Called without ttsMu, which it takes itself.
    stopSpeaking();
    std::lock_guard lock(speech_.ttsMu);
    // Two turns may start at once: the loser of the race stops the winner's speaker as well.
    if (speech_.ttsCancel) continue;
    // Derived from the session's context, so a closing session ends the synthesis as well.
    auto [ctx, cancel] = WithCancel(ctx_);
    speaker who{conversation, message, 0};
    auto q = std::make_shared<speechQueue>(kSpeechQueue, ctx, who);
    speech_.tts = who;
    // Both pointers name the same queue but end at different times: finishSpeech clears ttsJobs so
    // that no more text comes in, while ttsWait stays so that stopSpeaking can still end an answer
    // whose last pieces are being spoken.
    speech_.ttsJobs = q;
    speech_.ttsWait = q;
    speech_.ttsCancel = cancel;
    speech_.speechBuf.clear();
    // Its task is posted with the first piece.
    return;
  }
}

// Deltas break anywhere, so text waits in speechBuf until a sentence is finished. After "Merhaba.
// Na" the first 9 bytes go to the queue and "Na" stays for the next delta.
void Session::feedSpeech(std::string_view delta) {
  if (!hub_->HasTTS() || delta.empty()) return;
  std::string ready;
  {
    std::lock_guard lock(speech_.ttsMu);
    speech_.speechBuf.append(delta);
    const std::size_t end = lastSentenceEnd(speech_.speechBuf);
    if (end == 0) return;
    ready = speech_.speechBuf.substr(0, end);
    speech_.speechBuf.erase(0, end);
  }
  enqueueSpeech(ready);
}

void Session::finishSpeech() {
  std::string rest;
  {
    std::lock_guard lock(speech_.ttsMu);
    rest = std::exchange(speech_.speechBuf, {});
  }
  // The last sentence usually has no whitespace after it and is still in the buffer. It must be
  // queued before ttsJobs is cleared below, or enqueueSpeech would find no queue.
  if (!isBlank(rest)) enqueueSpeech(rest);
  std::shared_ptr<speechQueue> jobs;
  {
    std::lock_guard lock(speech_.ttsMu);
    jobs = std::exchange(speech_.ttsJobs, nullptr);
  }
  if (jobs) closeSpeech(jobs);
}

void Session::enqueueSpeech(const std::string& text) {
  std::shared_ptr<speechQueue> jobs;
  {
    std::lock_guard lock(speech_.ttsMu);
    jobs = speech_.ttsJobs;
  }
  if (!jobs) return;
  for (std::string& piece : tts::Split(text, kPieceSize)) {
    if (readsAsNothing(piece)) continue;
    std::int64_t index;
    {
      std::lock_guard lock(speech_.ttsMu);
      // Checked again for each piece, as the lock is free in between; otherwise text of an old
      // answer could use up the indexes of a new one.
      if (speech_.ttsJobs != jobs || !speech_.tts) return;  // stopped or replaced meanwhile
      index = speech_.tts->index++;
    }
    // A full queue drops the piece rather than hold up the thread sending the answer. Its index is
    // already used, so if piece 5 is dropped the client gets 4 and then 6.
    if (putSpeech(jobs, ttsJob{std::move(piece), index}) == speechQueue::Put::kFull) {
      hub_->log_->Warn("tts kuyruğu dolu, cümle atlandı", {{"cümle", index}});
    }
  }
}

// The busy flag keeps the queue to one task at a time, which keeps the pieces in order: whoever
// turns it on has to post the task.
speechQueue::Put Session::putSpeech(const std::shared_ptr<speechQueue>& q, ttsJob job) {
  {
    std::lock_guard lock(q->mu);
    if (q->closed) return speechQueue::Put::kClosed;
    if (q->jobs.size() >= q->capacity) return speechQueue::Put::kFull;
    q->jobs.push_back(std::move(job));
    // A busy task will find the piece by itself, since it clears busy under the same lock hold in
    // which it saw the queue empty.
    if (q->busy || q->over) return speechQueue::Put::kOK;
    q->busy = true;
  }
  postSpeaker(q);
  return speechQueue::Put::kOK;
}

void Session::closeSpeech(const std::shared_ptr<speechQueue>& q) {
  {
    std::lock_guard lock(q->mu);
    q->closed = true;
    // The task already there sees closed once it has drained the queue. Without one, a task is
    // posted even for an empty queue, just to send the closing frame.
    if (q->busy || q->over) return;
    q->busy = true;
  }
  postSpeaker(q);  // it sends "tts.done"
}

// Expects busy to be set already and q->mu to be free: the task may start, and take that lock,
// before goJob has returned.
void Session::postSpeaker(const std::shared_ptr<speechQueue>& q) {
  FairPool::Ticket ticket = goJob([self = shared_from_this(), q] { self->runSpeaker(q); });
  bool stopped;
  {
    std::lock_guard lock(q->mu);
    q->ticket = ticket;
    // Stopped while it was being posted: it is not to start.
    stopped = q->over && q->busy && !q->running;
  }
  if (stopped) withdrawSpeaker(*q, ticket);
}

// Drains the queue with the lock released around synthesis and sending, so that pieces can be
// added meanwhile. If the speaker was ended before the task started, it only clears busy.
void Session::runSpeaker(const std::shared_ptr<speechQueue>& q) {
  std::unique_lock lock(q->mu);
  if (!q->over) {
    q->running = true;
    for (;;) {
      // A closing session ends its speaker without a frame.
      if (ctx_.Done()) {
        q->over = true;
        break;
      }
      if (q->jobs.empty()) {
        if (!q->closed) break;  // the next piece posts the task again
        q->over = true;
        p::Outbound done = doneFrame(*q);
        // running stays set during the send, so a concurrent endSpeaker waits and the frame of the
        // stop comes after this one.
        lock.unlock();
        send(std::move(done));
        lock.lock();
        break;
      }
      ttsJob job = std::move(q->jobs.front());
      q->jobs.pop_front();
      lock.unlock();
      const bool spoken = speakPiece(*q, job);
      lock.lock();
      if (!spoken) {
        // The pieces still queued are given up, and no "tts.done" follows.
        q->over = true;
        break;
      }
    }
    q->running = false;
  }
  q->busy = false;
  lock.unlock();
  q->idle.notify_all();
}

// Takes q.mu itself, so the caller must not hold it. False ends the speech of the whole answer.
bool Session::speakPiece(speechQueue& q, const ttsJob& job) {
  if (q.ctx.Done()) return false;
  auto speech = hub_->tts_->Speak(q.ctx, job.text);
  if (!speech) {
    // A failure after the context has ended comes from a stop or a closing session and is not
    // reported to the client.
    if (q.ctx.Done()) return false;
    mapped m = ttsError(speech.error());
    hub_->log_->Warn("ses üretilemedi", {{"err", speech.error()}, {"cümle", job.index}});
    sendError(q.who.convID, "", m.code, std::move(m.message), m.retryable);
    return false;
  }
  {
    std::lock_guard lock(q.mu);
    ++q.pieces;
    // Counts the raw audio, not its base64 text: 3000 bytes count as 3000 though the frame carries
    // 4000 characters.
    q.bytes += static_cast<std::int64_t>(speech->Audio.size());
  }
  send(p::NewOutbound(p::kServerTTSAudio, q.who.convID,
                      p::TTSAudioPayload{q.who.convID, q.who.msgID, job.index, speech->Mime,
                                         base64::Encode(speech->Audio)}));
  return true;
}

}  // namespace kuvo::ws
