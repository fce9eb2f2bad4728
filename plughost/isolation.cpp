// The portable core of the isolation: the protocol, the phases, the time
// limit and the outcome in words.  Spawning and the platform's meaning of
// an end are in child_process_*.cpp and isolation_*.cpp.
#include "isolation.hpp"

#include "isolation_platform.hpp"
#include "message_text.hpp"
#include "path_text.hpp"
#include "sandbox.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>

namespace plughost::isolation {
namespace {

constexpr std::string_view childFlag = "--plughost-child";
// The hidden words: the flag and the two handles.
constexpr int hiddenWords = 3;
// No message is larger: a bigger length is a garbled stream.
constexpr std::uint32_t largestMessage = 1U << 28;
// What is kept of a child's standard output and error for the report.
constexpr std::size_t keptOutput = 4096;
constexpr std::size_t tokenBytes = 16;

// This process's side.
struct State {
  std::vector<std::string> arguments; // the command line after the program name
  std::string program;                // argv[0]
  bool child = false;
  Fields task;
  std::string token; // in a child: the parent's, proof that an answer is ours
  process::Handle report = process::noHandle;
  process::Handle requests = process::noHandle;
  std::string library; // the library and call last told to the parent
  std::string what;
  int depth = 0;
  // The last word between this child and its parent, either way, on this
  // process's clock, and how long a call may go untold after it: within
  // that gap the parent's own clock, restarted by that word, already times
  // the call well enough (one hundredth of the limit, at most 10 ms).
  std::chrono::steady_clock::time_point lastContact;
  std::chrono::steady_clock::duration untoldGap{};
};

State &self() {
  static State instance;
  return instance;
}

void putWord(std::string &out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((value >> shift) & 0xffU));
}

std::uint32_t getWord(const unsigned char *bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

constexpr std::size_t frameHeadBytes = 5;

std::string frameHead(Message::Kind kind, std::size_t bodySize) {
  std::string bytes;
  bytes.reserve(frameHeadBytes + bodySize);
  putWord(bytes, static_cast<std::uint32_t>(bodySize + 1));
  bytes.push_back(static_cast<char>(kind));
  return bytes;
}

std::string frame(Message::Kind kind, std::string_view body) {
  std::string bytes = frameHead(kind, body.size());
  bytes.append(body);
  return bytes;
}

// A child's message to its parent, after the parent's token; nothing when
// there is no parent.
void send(Message::Kind kind, std::string_view body) {
  if (self().report == process::noHandle)
    return;
  // One copy of the body, a block's outputs for one: into the frame.
  std::string bytes = frameHead(kind, self().token.size() + body.size());
  bytes += self().token;
  bytes += body;
  process::writeAll(self().report, bytes);
  self().lastContact = std::chrono::steady_clock::now();
}

// Reads one whole message from `handle`.
std::optional<Message> readMessage(process::Handle handle) {
  unsigned char head[5];
  if (!process::readExactly(handle, head, sizeof head))
    return std::nullopt;
  const std::uint32_t length = getWord(head);
  if (length == 0 || length > largestMessage)
    return std::nullopt;
  Message message{static_cast<Message::Kind>(head[4]), std::string(length - 1, '\0')};
  if (!process::readExactly(handle, message.body.data(), message.body.size()))
    return std::nullopt;
  return message;
}

std::string freshToken() {
  std::random_device source;
  std::string token;
  while (token.size() < tokenBytes)
    token.push_back(static_cast<char>(source() & 0xffU));
  return token;
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// How often the parent looks at the clock.
int pollInterval(double limitSeconds) {
  return static_cast<int>(
      std::clamp<std::int64_t>(static_cast<std::int64_t>(limitSeconds * 1000.0 / 20.0), 5, 250));
}

std::string shownBytes(const std::string &bytes, std::uint64_t total) {
  constexpr std::size_t longest = 60;
  std::string text = quoteForMessage(std::string_view(bytes).substr(0, longest));
  if (total > longest)
    text += "...";
  return text;
}

} // namespace

std::string encodeFields(const Fields &fields) {
  std::string body;
  putWord(body, static_cast<std::uint32_t>(fields.size()));
  for (const std::string &field : fields) {
    putWord(body, static_cast<std::uint32_t>(field.size()));
    body += field;
  }
  return body;
}

std::optional<Fields> decodeFields(std::string_view body) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(body.data());
  std::size_t at = 0;
  auto word = [&]() -> std::optional<std::uint32_t> {
    if (body.size() - at < 4)
      return std::nullopt;
    const std::uint32_t value = getWord(bytes + at);
    at += 4;
    return value;
  };
  const auto count = word();
  if (!count)
    return std::nullopt;
  Fields fields;
  for (std::uint32_t k = 0; k < *count; ++k) {
    const auto size = word();
    if (!size || body.size() - at < *size)
      return std::nullopt;
    fields.emplace_back(body.substr(at, *size));
    at += *size;
  }
  if (at != body.size())
    return std::nullopt;
  return fields;
}

double timeLimitSeconds() {
  const char *text = std::getenv(timeLimitVariable);
  if (!text || !*text)
    return defaultTimeLimitSeconds;
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  if (*end != '\0' || !(value > 0.0) || !std::isfinite(value) || value > 1e6)
    throw std::invalid_argument(std::string(timeLimitVariable) + "=\"" + text +
                                "\" is not a number of seconds between 0 and 1e6");
  return value;
}

void start(int &argc, char **&argv) {
  State &state = self();
  if (argc > 0)
    state.program = argv[0];
  for (int i = 1; i < argc; ++i)
    state.arguments.emplace_back(argv[i]);
  if (argc <= hiddenWords || argv[1] != childFlag)
    return;
  // A child: take off the flag and the handles, then read the task.
  state.child = true;
  state.report = platform::handleFromWord(argv[2]);
  state.requests = platform::handleFromWord(argv[3]);
  platform::settleChild();
  const std::optional<Message> task = readMessage(state.requests);
  std::optional<Fields> fields = task ? decodeFields(task->body) : std::nullopt;
  if (!fields || fields->empty())
    std::exit(2); // no parent that speaks the protocol
  state.token = fields->front();
  state.task.assign(fields->begin() + 1, fields->end());
  try {
    state.untoldGap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(timeLimitSeconds() / 100.0, 0.01)));
  } catch (const std::invalid_argument &) {
    // The parent refused the limit already; every call is told then.
  }
  send(Message::Kind::started, {});
  state.arguments.erase(state.arguments.begin(),
                        state.arguments.begin() +
                            std::min<std::ptrdiff_t>(hiddenWords, std::ssize(state.arguments)));
  argv[hiddenWords] = argv[0];
  argv += hiddenWords;
  argc -= hiddenWords;
}

bool inChild() { return self().child; }

const Fields &task() { return self().task; }

void answer(const Fields &fields) { send(Message::Kind::answer, encodeFields(fields)); }

std::optional<std::string> nextRequest() {
  std::optional<Message> message = readMessage(self().requests);
  self().lastContact = std::chrono::steady_clock::now();
  if (!message || message->kind != Message::Kind::request)
    return std::nullopt;
  return std::move(message->body);
}

void reply(std::string_view bytes) { send(Message::Kind::answer, bytes); }

void reportSandbox() {
  // After every call: a load and a compare unless something changed.
  static bool told = false;
  static std::uint32_t toldDenied = 0;
  const std::uint32_t denied = sandbox::deniedSoFar();
  if (!inChild() || (told && denied == toldDenied))
    return;
  send(Message::Kind::sandbox, encodeFields(sandbox::encode(sandbox::reached(), denied)));
  told = true;
  toldDenied = denied;
}

void finish(int status) {
  if (!inChild())
    return;
  std::fflush(nullptr);
  sandbox::endDescendants();
  reportSandbox();
  send(Message::Kind::done, encodeFields({std::to_string(status)}));
}

Watch::Watch(const std::filesystem::path &library, const char *what) {
  State &state = self();
  if (!state.child || state.depth++ > 0)
    return;
  outermost_ = true;
  // Every call is told, so that the parent times it on its own clock; the
  // same call as the one before is told with an empty body, and not at all
  // right after a word with the parent (a block just received, say).
  const std::string name = utf8Text(library);
  if (name != state.library || state.what != what) {
    state.library = name;
    state.what = what;
    send(Message::Kind::phase, encodeFields({what, name}));
  } else if (std::chrono::steady_clock::now() - state.lastContact >= state.untoldGap) {
    send(Message::Kind::phase, {});
  }
}

Watch::~Watch() {
  State &state = self();
  if (!state.child)
    return;
  --state.depth;
  if (!outermost_)
    return;
  reportSandbox();
  if (platform::forkedSinceStart()) {
    // Its answers could come twice, from two processes: the parent stops here.
    send(Message::Kind::done,
         encodeFields({"fork", "started a process of its own (fork) in " + state.what}));
    std::fflush(nullptr);
    std::_Exit(pluginFaultStatus);
  }
}

Plugin load(const std::filesystem::path &library, Plugin::Exports exports) {
  const Watch watch(library, "loading");
  return Plugin(library, exports);
}

std::string Outcome::describe() const {
  const bool loading = what == "loading";
  const bool inCall = !what.empty() && !loading && what != "rule";
  const std::string where = loading ? " during loading" : inCall ? " in " + what : "";
  switch (end) {
  case End::finished:
    return "finished with exit status " + std::to_string(status);
  case End::crashed:
    return "crashed" + where + ": " + cause;
  case End::hung:
    return (loading  ? "did not finish loading"
            : inCall ? "did not return from " + what
                     : "did not finish") +
           " within " + seconds(timeLimit) + " s and was stopped";
  case End::endedProcess:
    return "ended the process" + where + " (exit status " + std::to_string(status) + ")";
  case End::broke:
    return cause;
  case End::notStarted:
    break;
  }
  return cause;
}

std::string Outcome::message() const {
  if (end == End::notStarted)
    return "cannot run the library in a child process: " + cause;
  return (library.empty() ? std::string("the child process") : library) + " " + describe();
}

std::string Outcome::printed() const {
  std::string text;
  if (outputBytes > 0)
    text = "wrote " + std::to_string(outputBytes) +
           " bytes to standard output: " + shownBytes(output, outputBytes);
  if (errorBytes > 0)
    text += (text.empty() ? "wrote " : " and ") + std::to_string(errorBytes) +
            " bytes to standard error: " + shownBytes(errors, errorBytes);
  return text;
}

// ---------------------------------------------------------------------------
// The parent's side.

// Writes the requests to a child in order without ever waiting on a full
// pipe, so that the parent keeps reading whatever the child sends while
// the child waits on the parent (printing more than its output pipe holds,
// or answering).  What the pipe takes at once is written at once (Linux);
// the rest goes on a thread of its own, started only then: a process with
// fewer threads starts its children more safely under an emulator such as
// qemu-user, whose fork can hang when other threads are busy.  How many
// requests may wait is up to the caller.
class RequestWriter {
public:
  explicit RequestWriter(process::Handle handle)
      : handle_(handle), direct_(process::makeNonBlocking(handle)) {}
  RequestWriter(const RequestWriter &) = delete;
  RequestWriter &operator=(const RequestWriter &) = delete;
  // The handle is closed once every request before is written, or the
  // child is gone: a child that reads no more must have ended first.
  ~RequestWriter() {
    close();
    if (thread_.joinable())
      thread_.join();
  }

  // False once a write failed (the child is gone).
  bool push(std::string bytes) {
    std::unique_lock lock(mutex_);
    if (failed_ || closing_)
      return false;
    if (direct_ && queue_.empty() && !writing_) {
      // Only this thread adds requests, so none can come before this one.
      lock.unlock();
      const long written = process::writeNow(handle_, bytes);
      lock.lock();
      if (written < 0) {
        failed_ = true;
        return false;
      }
      if (static_cast<std::size_t>(written) == bytes.size())
        return true;
      bytes.erase(0, static_cast<std::size_t>(written));
    }
    queue_.push_back(std::move(bytes));
    if (!thread_.joinable())
      thread_ = std::thread([this] { work(); });
    lock.unlock();
    ready_.notify_one();
    return true;
  }
  // No more requests: the child reads the end of the stream after them.
  void close() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    if (!thread_.joinable()) {
      process::closeHandle(handle_);
      return;
    }
    lock.unlock();
    ready_.notify_one();
  }

private:
  void work() {
    for (;;) {
      std::string bytes;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty() || failed_)
          break;
        bytes = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
      }
      const bool written = process::writeAll(handle_, bytes);
      const std::lock_guard lock(mutex_);
      writing_ = false;
      failed_ = failed_ || !written;
    }
    process::closeHandle(handle_);
  }

  process::Handle handle_;
  bool direct_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool writing_ = false; // the thread is writing one
  bool closing_ = false;
  bool failed_ = false;
  std::thread thread_; // started with the first request that must wait
};

struct Session::State {
  using Clock = std::chrono::steady_clock;
  process::Child child;
  bool running = false;
  process::Handle report = process::noHandle; // the child's messages
  std::optional<RequestWriter> requests;      // the task and the requests
  process::Handle output = process::noHandle, errors = process::noHandle;
  std::string token;
  double limit = 0.0;
  bool hung = false;
  std::optional<process::Exit> exit;
  std::string pending; // bytes of a message not complete yet
  std::deque<std::string> answers;
  std::optional<int> saidDone;
  bool reportEnded = false;
  bool started = false;
  bool forward = false;
  std::optional<std::string> broken;
  Outcome outcome;
  // The time limit runs on this process's clock, from the later of the
  // last request sent and the last message of the child (each call into
  // the plug-in is one), once the child has started; nothing the child
  // does to its own memory can stop it.  Time this process spent forwarding
  // the child's output to a reader that was slow to take it is not the
  // child's.
  Clock::time_point since = Clock::now();

  void restartClock() { since = Clock::now(); }

  bool outlasted() const {
    return started && std::chrono::duration<double>(Clock::now() - since).count() >= limit;
  }

  void take(Message::Kind kind, std::string_view body) {
    if (kind < Message::Kind::started || kind > Message::Kind::sandbox) {
      broken = "sent its parent a message of an unknown kind";
      return;
    }
    if (body.substr(0, token.size()) != token) {
      static const char *const names[] = {"start", "phase message", "answer", "last word",
                                          "sandbox report"};
      broken = std::string("sent its parent a message that did not come from plughost (a ") +
               names[static_cast<int>(kind) - 1] + " without the parent's token)";
      return;
    }
    body.remove_prefix(token.size());
    restartClock();
    switch (kind) {
    case Message::Kind::started:
      started = true;
      return;
    case Message::Kind::phase:
      if (const auto fields = decodeFields(body); fields && fields->size() == 2) {
        outcome.what = (*fields)[0];
        outcome.library = (*fields)[1];
      } else if (!body.empty()) {
        broken = "sent its parent a garbled phase message";
      }
      return;
    case Message::Kind::answer:
      answers.emplace_back(body);
      return;
    case Message::Kind::sandbox:
      if (const auto fields = decodeFields(body);
          !fields || !sandbox::decode(*fields, outcome.sandbox, outcome.denied))
        broken = "sent its parent a garbled sandbox report";
      takeJobView();
      return;
    default:
      break;
    }
    const auto fields = decodeFields(body);
    if (fields && fields->size() == 2 && (*fields)[0] == "fork") {
      broken = (*fields)[1];
    } else if (fields && fields->size() == 1) {
      saidDone = std::atoi((*fields)[0].c_str());
    } else {
      broken = "sent its parent a garbled last word";
    }
  }

  void takeBytes(const char *bytes, std::size_t size) {
    pending.append(bytes, size);
    std::size_t at = 0;
    while (pending.size() - at >= 5) {
      const std::uint32_t length =
          getWord(reinterpret_cast<const unsigned char *>(pending.data() + at));
      if (length == 0 || length > largestMessage) {
        broken = "garbled the messages to its parent";
        pending.clear();
        return;
      }
      if (pending.size() - at - 4 < length)
        break;
      take(static_cast<Message::Kind>(pending[at + 4]),
           std::string_view(pending).substr(at + 5, length - 1));
      at += 4 + length;
    }
    pending.erase(0, at);
  }

  void keep(process::Handle &open, std::string &kept, std::uint64_t &total, std::FILE *to) {
    char chunk[65536];
    const long got = process::readSome(open, chunk, sizeof chunk);
    if (got <= 0) {
      process::closeHandle(open);
      return;
    }
    if (forward) {
      // A reader that went away ends this process as it would any writer.
      const Clock::time_point before = Clock::now();
      if (outcome.forwardError == 0 && (std::fwrite(chunk, 1, static_cast<std::size_t>(got), to) !=
                                            static_cast<std::size_t>(got) ||
                                        std::fflush(to) != 0))
        outcome.forwardError = errno != 0 ? errno : EIO;
      since += Clock::now() - before;
      return;
    }
    total += static_cast<std::uint64_t>(got);
    if (kept.size() < keptOutput)
      kept.append(chunk, std::min(static_cast<std::size_t>(got), keptOutput - kept.size()));
  }

  // Takes what the report holds now; false when it holds nothing more.
  bool readReady() {
    if (report == process::noHandle)
      return false;
    if (process::waitReadable({report}, 0) < 0)
      return false;
    readReport();
    return true;
  }

  void readReport() {
    char chunk[65536];
    const long got = process::readSome(report, chunk, sizeof chunk);
    if (got <= 0) {
      reportEnded = true;
      process::closeHandle(report);
    } else {
      takeBytes(chunk, static_cast<std::size_t>(got));
    }
  }

  // Reads what comes within `milliseconds`; stops a call over the limit.
  void pump(int milliseconds) {
    std::vector<process::Handle> open;
    for (const process::Handle handle : {report, output, errors}) {
      if (handle != process::noHandle)
        open.push_back(handle);
    }
    const int ready = open.empty() ? -1 : process::waitReadable(open, milliseconds);
    if (ready >= 0) {
      const process::Handle handle = open[static_cast<std::size_t>(ready)];
      if (handle == report) {
        readReport();
      } else if (handle == output) {
        keep(output, outcome.output, outcome.outputBytes, stdout);
      } else {
        keep(errors, outcome.errors, outcome.errorBytes, stderr);
      }
    } else if (open.empty() && milliseconds > 0) {
      exit = process::wait(child, milliseconds);
    }
    if (!hung && outlasted()) {
      hung = true;
      process::stop(child);
    }
    // Its end shows as the end of the report; asked for directly only when
    // nothing came (a process it started may hold the pipe open).
    if (!exit && ready < 0)
      exit = process::wait(child, 0);
  }

  bool over() const { return broken || hung || reportEnded || saidDone || exit; }

  // What the child's job saw (Windows), over whatever the child said of it.
  void takeJobView() {
    const process::JobView job = process::watchJob(child);
    outcome.sandbox.job = job.limited;
    if (job.othersStarted)
      outcome.denied |= sandbox::createProcess;
  }
};

Session::Session(const Fields &task, const RunOptions &options) : state_(new State) {
  State &s = *state_;
  const isolation::State &me = self();
  s.limit = timeLimitSeconds();
  s.outcome.timeLimit = s.limit;
  std::string error;
  std::optional<process::Pipe> report = process::makePipe(error);
  std::optional<process::Pipe> requests = report ? process::makePipe(error) : std::nullopt;
  // Room for several of eval's blocks each way, so that neither side waits
  // for the other to read between two of them.
  constexpr std::size_t protocolPipeBytes = std::size_t{1} << 20;
  if (requests) {
    process::widenPipe(report->write, protocolPipeBytes);
    process::widenPipe(requests->write, protocolPipeBytes);
  }
  std::optional<process::Pipe> output = requests ? process::makePipe(error) : std::nullopt;
  std::optional<process::Pipe> errors = output ? process::makePipe(error) : std::nullopt;
  // Standard input is this process's (the user's data): the child's is empty.
  std::optional<process::Pipe> input = errors ? process::makePipe(error) : std::nullopt;
  s.forward = options.streams == RunOptions::Streams::forward;
  auto closeAll = [&] {
    for (auto *pipe : {&report, &requests, &output, &errors, &input}) {
      if (*pipe) {
        process::closeHandle((*pipe)->read);
        process::closeHandle((*pipe)->write);
      }
    }
  };
  if (!input) {
    closeAll();
    s.outcome.end = Outcome::End::notStarted;
    s.outcome.cause = error;
    return;
  }

  const platform::SelfCommand command = platform::selfCommand(me.program);
  process::StartInfo info;
  info.program = command.program;
  info.argv0 = command.argv0;
  info.arguments = command.leading;
  info.passed = {report->write, requests->read};
  info.arguments.emplace_back(childFlag);
  for (const std::string &word : platform::handleWords(info.passed))
    info.arguments.push_back(word);
  info.arguments.insert(info.arguments.end(), me.arguments.begin(), me.arguments.end());
  info.output = output->write;
  info.error = errors->write;
  info.input = input->read;
  process::closeHandle(input->write);
  info.ownGroup = true;
  info.confined = sandbox::childrenConfined();
  std::optional<process::Child> child = process::start(info, error);
  process::closeHandle(input->read);
  process::closeHandle(report->write);
  process::closeHandle(requests->read);
  process::closeHandle(output->write);
  process::closeHandle(errors->write);
  s.report = report->read;
  process::Handle requestsWrite = requests->write;
  s.output = output->read;
  s.errors = errors->read;
  if (!child) {
    process::closeHandle(requestsWrite);
    s.outcome.end = Outcome::End::notStarted;
    s.outcome.cause = error;
    return;
  }
  s.child = *child;
  s.outcome.processId = s.child.id;
  s.running = true;
  s.token = freshToken();
  Fields first = {s.token};
  first.insert(first.end(), task.begin(), task.end());
  s.requests.emplace(requestsWrite);
  s.requests->push(frame(Message::Kind::request, encodeFields(first)));
  s.restartClock();
}

Session::~Session() {
  if (state_->running) {
    process::stop(state_->child);
    process::wait(state_->child);
    process::forget(state_->child);
  }
  state_->requests.reset(); // its writes fail now that the child is gone
  for (process::Handle *handle : {&state_->report, &state_->output, &state_->errors})
    process::closeHandle(*handle);
}

std::string requestHead(std::size_t bodySize) {
  return frameHead(Message::Kind::request, bodySize);
}

bool Session::running() const { return state_->running && !state_->over(); }

bool Session::request(std::string_view bytes) {
  return sendRequest(frame(Message::Kind::request, bytes));
}

bool Session::sendRequest(std::string framed) {
  // A body of another length than its head says would garble every
  // message after it.
  if (framed.size() < frameHeadBytes || getWord(reinterpret_cast<const unsigned char *>(
                                            framed.data())) != framed.size() - frameHeadBytes + 1)
    throw std::logic_error("a request's body does not have the length its head gives");
  if (!running())
    return false;
  state_->restartClock();
  return state_->requests->push(std::move(framed));
}

std::optional<std::string> Session::nextAnswer() {
  State &s = *state_;
  if (!s.running)
    return std::nullopt;
  const int interval = pollInterval(s.limit);
  for (;;) {
    if (!s.answers.empty()) {
      std::string answer = std::move(s.answers.front());
      s.answers.pop_front();
      return answer;
    }
    // A child that ended may have answered before it did: what it wrote
    // is read to the end first.
    if (s.over() && (s.broken || !s.readReady()))
      return std::nullopt;
    s.pump(interval);
  }
}

Outcome Session::end() {
  State &s = *state_;
  if (!s.running)
    return s.outcome;
  s.requests->push(frame(Message::Kind::quit, {}));
  s.requests->close();
  s.restartClock();
  const int interval = pollInterval(s.limit);
  // Its last word, then its end (within the limit: unloading runs the
  // library's destructors).
  while (!s.broken && !s.hung && !s.reportEnded && !s.saidDone && !s.exit)
    s.pump(interval);
  if (s.broken)
    process::stop(s.child);
  const auto endBy = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<std::int64_t>(s.limit * 1000.0));
  while (!s.exit) {
    if (!s.hung && std::chrono::steady_clock::now() > endBy) {
      s.hung = true;
      process::stop(s.child);
    }
    s.pump(interval);
  }
  // Whatever it started goes with it; then its streams end.
  process::stop(s.child);
  s.requests.reset();
  const auto drainBy = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while ((s.report != process::noHandle || s.output != process::noHandle ||
          s.errors != process::noHandle) &&
         std::chrono::steady_clock::now() < drainBy)
    s.pump(interval);
  s.takeJobView();
  s.running = false;
  process::forget(s.child);

  Outcome outcome = std::move(s.outcome);
  if (!s.started && s.exit && !s.exit->signalled) {
    outcome.end = Outcome::End::notStarted;
    outcome.cause = "cannot start " + utf8Text(platform::selfCommand(self().program).program) +
                    " (exit status " + std::to_string(s.exit->code) + "; under an emulator, set " +
                    emulatorVariable + ")";
  } else if (s.hung) {
    outcome.end = Outcome::End::hung;
  } else if (s.broken) {
    outcome.end = Outcome::End::broke;
    outcome.cause = *s.broken;
  } else {
    platform::classify(*s.exit, s.saidDone, s.started, outcome);
  }
  if (!s.answers.empty() && outcome.end == Outcome::End::finished)
    outcome.answer = decodeFields(s.answers.back());
  return outcome;
}

Outcome run(const Fields &task, const RunOptions &options) {
  Session session(task, options);
  std::optional<std::string> last;
  while (std::optional<std::string> answer = session.nextAnswer())
    last = std::move(answer);
  Outcome outcome = session.end();
  if (last && outcome.end == Outcome::End::finished) {
    outcome.answer = decodeFields(*last);
    if (!outcome.answer) {
      outcome.end = Outcome::End::broke;
      outcome.cause = "sent its parent a garbled answer";
    }
  }
  return outcome;
}

} // namespace plughost::isolation

namespace plughost::isolation {

int supervise(const std::function<void(const Outcome &)> &afterFault,
              const std::function<void(const Outcome &)> &afterFinish) {
  RunOptions options;
  options.streams = RunOptions::Streams::forward; // the command's own output
  const Outcome outcome = run({"run"}, options);
  if (outcome.forwardError != 0) {
    std::fprintf(stderr, "plughost: cannot write standard output: %s\n",
                 std::strerror(outcome.forwardError));
    return 2;
  }
  if (outcome.end == Outcome::End::finished) {
    if (afterFinish)
      afterFinish(outcome);
    return outcome.status;
  }
  if (afterFault && outcome.end != Outcome::End::notStarted)
    afterFault(outcome);
  std::fprintf(stderr, "plughost: %s\n", escapeControlBytes(outcome.message()).c_str());
  return outcome.end == Outcome::End::notStarted ? 2 : pluginFaultStatus;
}

std::string describeExceptionCode(unsigned long code) {
  static const struct {
    unsigned long code;
    const char *meaning;
  } known[] = {
      {0xC0000005UL, "access violation"},
      {0xC0000006UL, "in-page error"},
      {0xC000001DUL, "illegal instruction"},
      {0xC0000025UL, "noncontinuable exception"},
      {0xC000008CUL, "array bounds exceeded"},
      {0xC000008DUL, "floating-point denormal operand"},
      {0xC000008EUL, "floating-point division by zero"},
      {0xC000008FUL, "floating-point inexact result"},
      {0xC0000090UL, "floating-point invalid operation"},
      {0xC0000091UL, "floating-point overflow"},
      {0xC0000092UL, "floating-point stack check"},
      {0xC0000093UL, "floating-point underflow"},
      {0xC0000094UL, "integer division by zero"},
      {0xC0000095UL, "integer overflow"},
      {0xC0000096UL, "privileged instruction"},
      {0xC00000FDUL, "stack overflow"},
      {0xC0000135UL, "a DLL it needs was not found"},
      {0xC0000142UL, "a DLL failed to initialise"},
      {0xC0000374UL, "heap corruption"},
      {0xC0000409UL, "stack buffer overrun or fast fail"},
      {0x80000002UL, "misaligned data access"},
      {0x80000003UL, "breakpoint"},
      {0x80000004UL, "single step"},
      {0xE06D7363UL, "unhandled C++ exception"},
  };
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", code);
  for (const auto &entry : known) {
    if (entry.code == code)
      return std::string("exception ") + hex + " (" + entry.meaning + ")";
  }
  return std::string("exception ") + hex;
}

} // namespace plughost::isolation
