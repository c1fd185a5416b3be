#include "mission_server/core/clean_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>

std::atomic<bool> CleanHandler::run_loop{true};
std::atomic<int> CleanHandler::abandoned_clients{0};
std::set<ClientConnection*> CleanHandler::tcp_clients;

namespace {

const std::unordered_map<int, SignalHintType> signal_hint_map = {
    {2, {"SIGINT", "Error中断信号（通常是 Ctrl+C）", "Interrupt signal (usually generated from keyboard)"}},
    {3, {"SIGQUIT", "Error退出信号（通常是 Ctrl+\\）", "Quit signal (usually generated from keyboard)"}},
    {4, {"SIGILL", "非法指令", "Illegal instruction"}},
    {5, {"SIGTRAP", "断点/陷阱", "Trace/breakpoint trap"}},
    {6, {"SIGABRT", "Error异常终止", "Abort (program abort signal)"}},
    {7, {"SIGBUS", "总线错误", "Bus error"}},
    {8, {"SIGFPE", "Error浮点异常（除以零）", "Floating-point exception (usually caused by divide-by-zero)"}},
    {9, {"SIGKILL", "Error终止", "Kill (cannot be caught or ignored)"}},
    {10, {"SIGUSR1", "用户定义信号 1", "User-defined signal 1"}},
    {11, {"SIGSEGV", "Error段错误（访问无效内存地址）", "Segmentation fault (accessing invalid memory address)"}},
    {12, {"SIGUSR2", "用户定义信号 2", "User-defined signal 2"}},
    {13, {"SIGPIPE", "管道破裂（向已关闭的管道写入）", "Broken pipe (write on a broken pipe or FIFO)"}},
    {14, {"SIGALRM", "定时闹钟", "Alarm clock"}},
    {15, {"SIGTERM", "终止请求", "Termination request"}},
    {17, {"SIGCHLD", "子进程状态改变", "Child status has changed"}},
    {18, {"SIGCONT", "继续执行（暂停后继续）", "Continue execution (after being stopped)"}},
    {19, {"SIGSTOP", "停止（不能被捕获）", "Stop (cannot be caught in user space)"}},
    {20, {"SIGTSTP", "终端停止（通常是 Ctrl+Z）", "Stop typed at terminal (usually generated from keyboard)"}},
    {21, {"SIGTTIN", "后台进程从终端读取", "Terminal input for background process"}},
    {22, {"SIGTTOU", "后台进程向终端写入", "Terminal output for background process"}},
    {23, {"SIGURG", "紧急数据（套接字）", "Urgent data available on socket"}},
    {24, {"SIGXCPU", "CPU 时间限制超出", "CPU time limit exceeded"}},
    {25, {"SIGXFSZ", "文件大小限制超出", "File size limit exceeded"}},
    {26, {"SIGVTALRM", "虚拟定时闹钟", "Virtual alarm clock"}},
    {27, {"SIGPROF", "性能监控定时闹钟", "Profiling alarm clock"}},
    {28, {"SIGWINCH", "窗口大小改变", "Window size change"}},
    {29, {"SIGIO", "I/O 可用", "I/O now possible"}},
    {30, {"SIGPWR", "电源故障重启动", "Power failure restart"}},
    {31, {"SIGSYS", "无效系统调用", "Bad system call"}},
};

ZtLogger signal_logger("Signal");

constexpr int kCaught[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 17, 18,
                           20, 21, 22, 23, 24, 25, 26, 27, 28, 30, 31};
constexpr int kMaxFrames = 30;

// One caught signal waiting for the signal thread. The handler fills a free slot and marks it
// ready; the signal thread logs ready slots in catch order and frees them.
enum SlotState : int { kFree = 0, kWriting = 1, kReady = 2 };
struct SignalRecord {
  std::atomic<int> state{kFree};
  std::atomic<uint64_t> seq{0};
  std::atomic<uint64_t> logged_seq{0};
  int signal_number = 0;
  int frame_count = 0;
  void* frames[kMaxFrames];
};
constexpr int kSlots = 32;
SignalRecord records[kSlots];
std::atomic<uint64_t> next_seq{0};
std::atomic<uint64_t> dropped{0};
int wake_pipe[2] = {-1, -1};
std::atomic<long> signal_thread_tid{0};
// How long a handler waits for its lines (a thread that faulted while holding the logging
// library's lock would otherwise keep it waiting for ever).
constexpr int kLogWaitMs = 3000;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "the signal handler relies on lock-free atomics");

void LogRecord(const SignalRecord& r) {
  SignalHintType hint{};
  if (PickSignalHint(r.signal_number, hint)) {
    signal_logger.warn("捕获系统信号 %s (%d): %s\n", hint.name, r.signal_number, hint.chinese);
  } else {
    signal_logger.warn("捕获未知系统信号 (%d)\n", r.signal_number);
  }
  std::string trace;
  char** symbols = backtrace_symbols(r.frames, r.frame_count);
  if (symbols != nullptr) {
    for (int i = 0; i < r.frame_count; ++i) {
      trace += symbols[i];
      trace += "\n";
    }
    free(symbols);
  }
  signal_logger.warn("Stack trace:\n%s", trace.c_str());
}

// Logs every ready record, oldest catch first.
void DrainRecords() {
  for (;;) {
    SignalRecord* oldest = nullptr;
    for (auto& r : records) {
      if (r.state.load(std::memory_order_acquire) == kReady &&
          (oldest == nullptr || r.seq.load() < oldest->seq.load()))
        oldest = &r;
    }
    if (oldest == nullptr) break;
    LogRecord(*oldest);
    oldest->logged_seq.store(oldest->seq.load(), std::memory_order_release);
    oldest->state.store(kFree, std::memory_order_release);
  }
  uint64_t lost = dropped.exchange(0);
  if (lost > 0) signal_logger.warn("%llu signals were not logged: too many at once\n",
                                   static_cast<unsigned long long>(lost));
}

void SignalThread() {
  signal_thread_tid.store(syscall(SYS_gettid));
  char buf[64];
  for (;;) {
    ssize_t n = read(wake_pipe[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    DrainRecords();
  }
}

void SleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void OnSignal(int signal_number) { HandleSigterm(signal_number, nullptr, nullptr); }

}  // namespace

const int* CaughtSignals(int* count) {
  *count = static_cast<int>(sizeof(kCaught) / sizeof(kCaught[0]));
  return kCaught;
}

bool PickSignalHint(int signal_number, SignalHintType& out) {
  auto it = signal_hint_map.find(signal_number);
  if (it == signal_hint_map.end()) return false;
  out = it->second;
  return true;
}

// Runs in signal context: only lock-free atomics and async-signal-safe calls from here on.
void HandleSigterm(int signal_number, siginfo_t*, void*) {
  const int saved_errno = errno;
  if (signal_number == SIGTERM) CleanHandler::run_loop.store(false);

  SignalRecord* slot = nullptr;
  for (auto& r : records) {
    int expected = kFree;
    if (r.state.compare_exchange_strong(expected, kWriting)) {
      slot = &r;
      break;
    }
  }
  uint64_t seq = 0;
  if (slot != nullptr) {
    slot->signal_number = signal_number;
    slot->frame_count = backtrace(slot->frames, kMaxFrames);
    seq = next_seq.fetch_add(1) + 1;
    slot->seq.store(seq);
    slot->state.store(kReady, std::memory_order_release);
  } else {
    dropped.fetch_add(1);
  }
  const char wake = 1;
  if (wake_pipe[1] >= 0) {
    ssize_t ignored = write(wake_pipe[1], &wake, 1);
    (void)ignored;
  }

  // Let the signal thread log this signal before the program goes on (or the default action ends
  // it), so that the lines keep their place in the log; unless this is the signal thread itself.
  const long logger = signal_thread_tid.load();
  if (slot != nullptr && logger > 0 && syscall(SYS_gettid) != logger) {
    for (int waited = 0; waited < kLogWaitMs && slot->logged_seq.load(std::memory_order_acquire) < seq; ++waited)
      SleepMs(1);
  }
  if (signal_number == SIGTERM || signal_number == SIGPIPE) {
    errno = saved_errno;
    return;
  }
  signal(signal_number, SIG_DFL);
  raise(signal_number);
  errno = saved_errno;
}

void CleanHandler::InitSignal() {
  // backtrace loads its unwinder on first use, which must not happen inside the handler.
  void* warm[2];
  backtrace(warm, 2);
  if (wake_pipe[0] < 0) {
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      perror("signal pipe error");
    } else {
      // The reading end blocks; the handler's writing end never does.
      fcntl(wake_pipe[0], F_SETFL, fcntl(wake_pipe[0], F_GETFL) & ~O_NONBLOCK);
      // The thread blocks every signal, so that signals go to the program's own threads.
      sigset_t all, old;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &old);
      std::thread(SignalThread).detach();
      // A forked child has no signal thread: its handler must not wait for one.
      pthread_atfork(nullptr, nullptr, [] { signal_thread_tid.store(-1); });
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      while (signal_thread_tid.load() == 0) SleepMs(1);
    }
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  int count = 0;
  const int* caught = CaughtSignals(&count);
  for (int i = 0; i < count; ++i) sigaction(caught[i], &action, nullptr);
}

void CleanHandler::SaveClient(ClientConnection* client) { tcp_clients.insert(client); }

void CleanHandler::DeleteClient(ClientConnection* client) {
  DeleteClient(client, std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeleteWaitMs));
}

void CleanHandler::DeleteClient(ClientConnection* client, std::chrono::steady_clock::time_point deadline) {
  auto it = tcp_clients.find(client);
  if (it == tcp_clients.end()) return;
  // Bounded, so that a tree that never ends cannot keep the program from stopping.
  while (!client->EverythingIsDone()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still in use by a tree: it is left alive (not destroyed) and only leaves the registry.
      signal_logger.error("连接仍有任务在进行, 等待%d毫秒后放弃清理\n", kDeleteWaitMs);
      tcp_clients.erase(it);
      ++abandoned_clients;
      return;
    }
    usleep(1000);
  }
  tcp_clients.erase(it);
  delete client;
}

void CleanHandler::CleanClients(int limit_ms) {
  // One deadline for all of them: many busy connections do not add up their waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  const size_t count = tcp_clients.size();
  for (size_t i = 0; i < count && !tcp_clients.empty(); ++i) DeleteClient(*tcp_clients.begin(), deadline);
}
