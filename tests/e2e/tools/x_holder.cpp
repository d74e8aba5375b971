// Another program on the test's display that holds what the program under test wants and gives
// nothing back: it owns the CLIPBOARD selection and never answers a request for it, as a hung
// program would, and/or grabs a key combination for itself. It prints "ready" once it holds them
// and then waits, serving nothing, until it is ended.
//
//   orsel-test-xholder [--clipboard] [--grab KEY [--ctrl] [--alt] [--shift]]
//
// KEY is an X key name ("F10", "k"). The grab takes every lock-key variant (Caps, Num), so no
// other program can grab the combination either way.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool grab_failed = false;

int on_error(Display*, XErrorEvent* event) {
  if (event->error_code == BadAccess) grab_failed = true;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool clipboard = false;
  std::string key;
  unsigned modifiers = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--clipboard") == 0)
      clipboard = true;
    else if (std::strcmp(argv[i], "--grab") == 0 && i + 1 < argc)
      key = argv[++i];
    else if (std::strcmp(argv[i], "--ctrl") == 0)
      modifiers |= ControlMask;
    else if (std::strcmp(argv[i], "--alt") == 0)
      modifiers |= Mod1Mask;
    else if (std::strcmp(argv[i], "--shift") == 0)
      modifiers |= ShiftMask;
    else {
      std::fprintf(stderr, "usage: %s [--clipboard] [--grab KEY [--ctrl] [--alt] [--shift]]\n",
                   argv[0]);
      return 2;
    }
  }

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(on_error);
  const Window root = DefaultRootWindow(display);

  if (clipboard) {
    const Window owner = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(display, "CLIPBOARD", False);
    XSetSelectionOwner(display, selection, owner, CurrentTime);
    if (XGetSelectionOwner(display, selection) != owner) {
      std::fprintf(stderr, "cannot own the clipboard\n");
      return 2;
    }
  }

  if (!key.empty()) {
    const KeySym sym = XStringToKeysym(key.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) {
      std::fprintf(stderr, "unknown key %s\n", key.c_str());
      return 2;
    }
    for (const unsigned locks :
         {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
      XGrabKey(display, code, modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    if (grab_failed) {
      std::fprintf(stderr, "the combination is grabbed already\n");
      return 2;
    }
  }

  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  // Never reading the connection again: selection requests and key presses stay unanswered.
  for (;;) pause();
}
