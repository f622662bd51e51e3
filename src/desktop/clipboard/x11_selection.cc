#include "desktop/clipboard/x11_selection.h"

#include <poll.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/x11/display.h"
#include "logging/logging.h"
#include "util/text.h"

// Xlib last, and kept there: its macros (Status, None, Bool, ...) clash with names in
// our headers and in the test framework's.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#undef Status
// clang-format on

namespace korvane::clipboard {

namespace {

constexpr char kPrefix[] = "x11 clipboard";

struct Atoms {
  Atom clipboard = 0, targets = 0, timestamp = 0, utf8 = 0, textPlainUtf8 = 0, textPlain = 0,
       text = 0, hint = 0, stamp = 0;
};

Atoms internAtoms(::Display* dpy) {
  const char* names[] = {"CLIPBOARD",
                         "TARGETS",
                         "TIMESTAMP",
                         "UTF8_STRING",
                         "text/plain;charset=utf-8",
                         "text/plain",
                         "TEXT",
                         kSecretHintType.data(),
                         "KORVANE_SELECTION_TIME"};
  Atom got[9] = {};
  XInternAtoms(dpy, const_cast<char**>(names), 9, False, got);
  return Atoms{got[0], got[1], got[2], got[3], got[4], got[5], got[6], got[7], got[8]};
}

// The text in ISO-8859-1, for programs that ask for STRING; nothing when it has a character
// beyond Latin-1 (or is not UTF-8).
std::optional<SecretBytes> latin1Of(std::string_view utf8) {
  SecretBytes out(utf8.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(utf8, i, cp);
    if (len == 0 || cp > 0xFF) return std::nullopt;
    out.data()[n++] = static_cast<std::uint8_t>(cp);
    i += len;
  }
  SecretBytes exact(ByteView(out.data(), n));
  return exact;
}

class X11Holder final : public ClipboardHolder {
 public:
  X11Holder(x11::DisplayConnection conn, Window win, Atoms atoms, Time acquired, DontDumpBytes text,
            std::optional<DontDumpBytes> latin1, const HoldOptions& o)
      : conn_(std::move(conn)),
        win_(win),
        atoms_(atoms),
        acquired_(acquired),
        text_(std::move(text)),
        latin1_(std::move(latin1)),
        opts_(o) {}
  ~X11Holder() override { finish(); }
  void begin() { start(); }

 private:
  void serve() override {
    ::Display* dpy = conn_.get();
    End end = End::kConnectionLost;
    for (;;) {
      // Events Xlib has read already, then those waiting on the socket.
      while (!elsewhere_ && !pastedOut() && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      if (conn_.connectionLost()) break;
      if (elsewhere_) {
        end = End::kElsewhere;
        break;
      }
      if (pastedOut()) {
        end = End::kPastedOut;
        break;
      }
      const Woke w = wait(ConnectionNumber(dpy), POLLIN, opts_.clearAt);
      if (w == Woke::kStop) {
        end = End::kStopped;
        break;
      }
      if (w == Woke::kTime) {
        end = End::kTime;
        break;
      }
    }
    // A newer secret of ours that took the clipboard is not to be given up: taken in the same
    // millisecond of the server's clock, its selection would not be told apart from this one.
    if (takesOff(end)) release();
    logEnd(end, "X11", opts_);
    // The secret goes with the holding, whoever holds the object a while longer.
    text_.reset();
    latin1_.reset();
  }

  bool pastedOut() const {
    return opts_.maxPastes > 0 &&
           static_cast<std::int64_t>(pastes_.size()) + untimedPastes_ >= opts_.maxPastes;
  }

  void handle(const XEvent& ev) {
    if (ev.type == SelectionClear && ev.xselectionclear.selection == atoms_.clipboard &&
        ev.xselectionclear.window == win_) {
      elsewhere_ = true;
    } else if (ev.type == SelectionRequest) {
      answer(ev.xselectionrequest);
    }
  }

  // Converts the selection for one request and tells the requestor; a request this holder
  // cannot answer gets the refusal (no property), as the protocol has it.
  void answer(const XSelectionRequestEvent& r) {
    ::Display* dpy = conn_.get();
    XEvent reply{};
    XSelectionEvent& n = reply.xselection;
    n.type = SelectionNotify;
    n.display = dpy;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.time = r.time;
    n.property = None;
    // Old clients name no property: the target is the property then.
    const Atom prop = r.property != None ? r.property : r.target;
    const bool ours = r.selection == atoms_.clipboard && r.owner == win_ &&
                      (r.time == CurrentTime || r.time >= acquired_);
    // Larger than one request carries: not offered (a secret is far smaller).
    const long most =
        (XExtendedMaxRequestSize(dpy) > 0 ? XExtendedMaxRequestSize(dpy) : XMaxRequestSize(dpy)) *
            4 -
        64;
    auto put = [&](Atom type, int format, const void* data, std::size_t items) {
      XChangeProperty(dpy, r.requestor, prop, type, format, PropModeReplace,
                      static_cast<const unsigned char*>(data), static_cast<int>(items));
      n.property = prop;
    };
    bool text = false;
    if (!ours) {
      // refused
    } else if (r.target == atoms_.targets) {
      std::vector<Atom> list = {atoms_.targets,       atoms_.timestamp, atoms_.hint, atoms_.utf8,
                                atoms_.textPlainUtf8, atoms_.textPlain, atoms_.text};
      if (latin1_) list.push_back(XA_STRING);
      put(XA_ATOM, 32, list.data(), list.size());
    } else if (r.target == atoms_.timestamp) {
      const long t = static_cast<long>(acquired_);
      put(XA_INTEGER, 32, &t, 1);
    } else if (r.target == atoms_.hint) {
      put(atoms_.hint, 8, kSecretHintValue.data(), kSecretHintValue.size());
    } else if (static_cast<long>(text_->size()) <= most &&
               (r.target == atoms_.utf8 || r.target == atoms_.text)) {
      put(atoms_.utf8, 8, text_->data(), text_->size());
      text = true;
    } else if (static_cast<long>(text_->size()) <= most &&
               (r.target == atoms_.textPlainUtf8 || r.target == atoms_.textPlain)) {
      put(r.target, 8, text_->data(), text_->size());
      text = true;
    } else if (latin1_ && r.target == XA_STRING && static_cast<long>(latin1_->size()) <= most) {
      put(XA_STRING, 8, latin1_->data(), latin1_->size());
      text = true;
    }
    XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
    XFlush(dpy);
    // A requestor that went away meanwhile (BadWindow) is no failure of ours.
    (void)conn_.takeError();
    // One paste may ask for the text in more than one form, with the same time; a request
    // without a time of its own counts alone.
    if (text) {
      if (r.time == CurrentTime) {
        ++untimedPastes_;
      } else {
        pastes_.insert({r.requestor, r.time});
      }
    }
  }

  // Gives the selection up, but only if it is still ours: with the time it was taken at,
  // the server leaves a selection alone that another client has set since.
  void release() {
    if (conn_.connectionLost()) return;
    conn_.setDeadline(now().addMillis(
        std::chrono::duration_cast<std::chrono::milliseconds>(x11::kX11AnswerTimeout).count()));
    XSetSelectionOwner(conn_.get(), atoms_.clipboard, None, acquired_);
    XDestroyWindow(conn_.get(), win_);
    (void)conn_.check();
  }

  x11::DisplayConnection conn_;
  const Window win_;
  const Atoms atoms_;
  const Time acquired_;
  std::optional<DontDumpBytes> text_;
  std::optional<DontDumpBytes> latin1_;
  const HoldOptions opts_;
  bool elsewhere_ = false;                    // SelectionClear came: another owner now
  std::set<std::pair<Window, Time>> pastes_;  // the pastes served, by requestor and time
  std::int64_t untimedPastes_ = 0;            // and those that named no time
};

}  // namespace

Result<std::unique_ptr<ClipboardHolder>> holdOnX11(std::string_view text, const HoldOptions& o) {
  auto kept = DontDumpBytes::copyOf(asBytes(text));
  if (!kept) return fail(wrapf(kept.error(), kPrefix));
  std::optional<DontDumpBytes> latin1;
  if (auto l = latin1Of(text)) {
    auto k = DontDumpBytes::copyOf(l->view());
    if (!k) return fail(wrapf(k.error(), kPrefix));
    latin1 = std::move(*k);
  }

  auto conn = x11::DisplayConnection::open();
  if (!conn) return fail(wrapf(conn.error(), kPrefix));
  ::Display* dpy = conn->get();
  const Atoms atoms = internAtoms(dpy);
  const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(dpy, win, PropertyChangeMask);
  // The selection is taken at a time of the server's (ICCCM asks for a real one, and only
  // with it can the clipboard later be given up without touching another client's): a
  // zero-length append to a property of our window makes the server send its time.
  XChangeProperty(dpy, win, atoms.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  if (auto st = conn->check(); !st) return fail(wrapf(st.error(), kPrefix));
  XEvent ev{};
  if (!XCheckTypedWindowEvent(dpy, win, PropertyNotify, &ev)) {
    return fail(errorf("{}: the X server sent no time for the selection", kPrefix));
  }
  const Time acquired = ev.xproperty.time;
  XSetSelectionOwner(dpy, atoms.clipboard, win, acquired);
  const Window owner = XGetSelectionOwner(dpy, atoms.clipboard);
  if (auto st = conn->check(); !st) return fail(wrapf(st.error(), kPrefix));
  if (owner != win) return fail(errorf("{}: another program kept the clipboard", kPrefix));
  // While it holds the clipboard the connection only waits for events; the holder sets a
  // deadline again for the one call that waits on the server, the release.
  conn->setDeadline(TimePoint{});
  auto holder = std::make_unique<X11Holder>(std::move(*conn), win, atoms, acquired,
                                            std::move(*kept), std::move(latin1), o);
  holder->begin();
  return std::unique_ptr<ClipboardHolder>(std::move(holder));
}

}  // namespace korvane::clipboard
