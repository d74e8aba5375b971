// How late a program's main loop answers: sends the window manager's ping (_NET_WM_PING) to the
// program's top-level window every INTERVAL milliseconds and times each answer. GTK answers the
// ping from its X event source on the main loop, so a round trip is the time the loop took to
// get to an event that came in from outside the page bridge's queue.
//
//   main_loop_probe PID [INTERVAL_MS]      (DISPLAY names the X server)
//
// Prints one line per ping, "<wall-clock ms> <round trip ms>", until its input closes or it is
// stopped. Finds the window among the window manager's client list by its process id.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

double now_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::optional<unsigned long> cardinal(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> value;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data && format == 32 && count == 1)
    value = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return value;
}

Window window_of(Display* display, unsigned long pid) {
  const Window root = DefaultRootWindow(display);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window found = None;
  if (XGetWindowProperty(display, root, XInternAtom(display, "_NET_CLIENT_LIST", False), 0, 4096,
                         False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    const auto* windows = reinterpret_cast<Window*>(data);
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    for (unsigned long i = 0; i < count && found == None; ++i)
      if (cardinal(display, windows[i], pid_atom) == pid) found = windows[i];
  }
  if (data) XFree(data);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: main_loop_probe PID [INTERVAL_MS]\n");
    return 2;
  }
  const unsigned long pid = std::strtoul(argv[1], nullptr, 10);
  const int interval = argc > 2 ? std::atoi(argv[2]) : 10;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "main_loop_probe: no X display\n");
    return 1;
  }
  Window window = None;
  for (int tries = 0; window == None && tries < 300; ++tries) {
    window = window_of(display, pid);
    if (window == None) usleep(100000);
  }
  if (window == None) {
    std::fprintf(stderr, "main_loop_probe: no window of process %lu\n", pid);
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  // The answer goes to the root window; anyone listening there for structure changes hears it.
  XSelectInput(display, root, SubstructureNotifyMask);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  for (long serial = 1;; ++serial) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = serial;  // stands in for the time stamp, which GTK sends back as is
    event.xclient.data.l[2] = static_cast<long>(window);
    const double sent = now_ms(CLOCK_MONOTONIC);
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    bool answered = false;
    while (!answered) {
      while (!answered && XPending(display) > 0) {
        XEvent in;
        XNextEvent(display, &in);
        answered = in.type == ClientMessage && in.xclient.message_type == protocols &&
                   static_cast<Atom>(in.xclient.data.l[0]) == ping &&
                   in.xclient.data.l[1] == serial;
      }
      if (answered) break;
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      if (poll(fds, 2, 10000) <= 0) {
        std::fprintf(stderr, "main_loop_probe: no answer in 10 s\n");
        return 1;
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        char byte;
        if (read(STDIN_FILENO, &byte, 1) <= 0) return 0;  // told to stop
      }
    }
    std::printf("%.1f %.2f\n", now_ms(CLOCK_REALTIME), now_ms(CLOCK_MONOTONIC) - sent);
    usleep(static_cast<useconds_t>(interval) * 1000);
  }
}
