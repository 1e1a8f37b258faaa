#include "platform/sdl/SdlPlatform.h"

#include <SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/sdl/SdlEvents.h"
#include "platform/sdl/SdlWindow.h"

namespace platform {
namespace {

// How long a message box waits for an answer before it closes by itself.
constexpr int kMessageBoxSeconds = 20;

std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

// Why SDL could not start video, in words for a user.
std::string DisplayError() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') {
        return "cannot open the display: DISPLAY is not set";
    }
    return std::string("cannot open the display: \"") + display + "\" (" + OneLine(SDL_GetError()) +
           ")";
}

// SDL shows a message box from a process it forks. While a box is shown, that process is told
// to end with us, however we end, so no box outlives the program.
std::atomic<bool> g_showingBox{false};

// The box's process says its pid here, so that the box can be closed after kMessageBoxSeconds.
std::atomic<int> g_boxPidPipe{-1};

void EndWithParent() {
    if (!g_showingBox.load()) {
        return;
    }
    const int pipeFd = g_boxPidPipe.load();
    if (pipeFd >= 0) {
        const pid_t self = getpid();
        [[maybe_unused]] const ssize_t written = write(pipeFd, &self, sizeof self);
    }
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone before the line above.
    if (getppid() != parent) {
        _exit(1);
    }
}

void SetHints() {
    // The window's outline needs X11. Without this SDL would fall back to its offscreen driver
    // and run the program without any window to see. SDL_VIDEODRIVER still overrides it.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    // A click that activates the window is also a click on the handset.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // A small window has no business turning the compositor off, or the screen saver.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // Pointer moves outside the window belong to it only while it holds the capture itself.
    SDL_SetHint(SDL_HINT_MOUSE_AUTO_CAPTURE, "0");
    // Closing is the window's decision (WM_CLOSE), not SDL's.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // The plain shared-memory surface: no OpenGL probe window, and the X11 window that the
    // outline was set on is never replaced behind our back.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
}

class SdlPlatformImpl final : public IPlatform {
  public:
    bool Start(std::string& error) override {
        if (m_started) {
            return true;
        }
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
            error = std::string("cannot ignore SIGPIPE: ") + std::strerror(errno);
            return false;
        }
        SetHints();
        // Video and timers only: joysticks, sensors and the like would make SDL poll.
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER) != 0) {
            error = DisplayError();
            return false;
        }
        if (m_types.posted == 0) {
            // Registered once per process: SDL does not hand the numbers back.
            const Uint32 first = SDL_RegisterEvents(2);
            if (first == static_cast<Uint32>(-1)) {
                SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_TIMER);
                error = "cannot register SDL events: " + OneLine(SDL_GetError());
                return false;
            }
            m_types = sdl::SdlEventTypes{first, first + 1};
        }
        SDL_StopTextInput();
        // The X events themselves, for the pointer moves (see SdlEventContext).
        SDL_SetEventFilter(
            [](void*, SDL_Event* event) -> int { return sdl::KeepEvent(*event) ? 1 : 0; }, nullptr);
        SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
        sdl::OpenEventQueue(m_types);
        m_started = true;
        return true;
    }

    void Stop() override {
        if (!m_started) {
            return;
        }
        sdl::CloseEventQueue();
        SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_TIMER);
        SDL_SetEventFilter(nullptr, nullptr);
        m_started = false;
    }

    std::unique_ptr<IWindowBackend> CreateWindowBackend() override {
        return std::make_unique<sdl::SdlWindowBackend>();
    }

    void MessageBox(const std::string& text, const std::string& caption) override {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), OneLine(text).c_str());
        // Where stderr is a terminal, the person who started us has read it there.
        if (isatty(STDERR_FILENO) != 0) {
            return;
        }
        const char* display = std::getenv("DISPLAY");
        if (SDL_WasInit(SDL_INIT_VIDEO) == 0 && (display == nullptr || display[0] == '\0')) {
            return;
        }
        static std::once_flag s_atFork;
        std::call_once(s_atFork, [] { pthread_atfork(nullptr, nullptr, &EndWithParent); });
        // SIGTERM, SIGINT and SIGHUP end the program while the box is up (SDL's own handlers
        // would only queue a quit that nobody reads), and the box's process with it.
        struct sigaction end {};
        end.sa_handler = SIG_DFL;
        sigemptyset(&end.sa_mask);
        struct sigaction saved[3]{};
        const int signals[3] = {SIGTERM, SIGINT, SIGHUP};
        for (int i = 0; i < 3; ++i) {
            sigaction(signals[i], &end, &saved[i]);
        }
        // Nobody may be there to answer (a script under a virtual X server): the box closes by
        // itself after kMessageBoxSeconds; the text is on stderr already.
        int pidPipe[2] = {-1, -1};
        if (pipe2(pidPipe, O_CLOEXEC) == 0) {
            g_boxPidPipe = pidPipe[1];
        }
        std::thread closer;
        if (pidPipe[0] >= 0) {
            closer = std::thread([readFd = pidPipe[0]] {
                pid_t box = 0;
                pollfd wait{readFd, POLLIN, 0};
                if (poll(&wait, 1, kMessageBoxSeconds * 1000) != 1 ||
                    read(readFd, &box, sizeof box) != static_cast<ssize_t>(sizeof box) ||
                    box <= 0) {
                    return;
                }
                // The write end closes when the box is answered (the box's process ends with
                // its copy, and ours is closed after the box): then there is nothing to do.
                wait.revents = 0;
                if (poll(&wait, 1, kMessageBoxSeconds * 1000) == 0) {
                    kill(box, SIGKILL);
                }
            });
        }
        // Fails quietly where the display cannot be reached; stderr has the text then.
        g_showingBox = true;
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, caption.c_str(), text.c_str(), nullptr);
        g_showingBox = false;
        if (pidPipe[1] >= 0) {
            g_boxPidPipe = -1;
            close(pidPipe[1]);
        }
        if (closer.joinable()) {
            closer.join();
        }
        if (pidPipe[0] >= 0) {
            close(pidPipe[0]);
        }
        for (int i = 0; i < 3; ++i) {
            sigaction(signals[i], &saved[i], nullptr);
        }
    }

  private:
    bool m_started = false;
    sdl::SdlEventTypes m_types;
};

}  // namespace

IPlatform& SdlPlatform() {
    static SdlPlatformImpl platform;
    return platform;
}

}  // namespace platform
