#include "desktop/clipboard/data_control.h"

#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "desktop/wayland/client.h"
#include "logging/logging.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace korvane::clipboard {

namespace {

constexpr char kPrefix[] = "wayland data control";
constexpr std::chrono::milliseconds kPasteWriteTimeout{1000};
constexpr std::chrono::seconds kAnswerTimeout{5};

// The text types a pasting program may ask for (the names wl-copy offers too).
constexpr std::array<const char*, 5> kTextTypes = {"text/plain;charset=utf-8", "text/plain",
                                                   "UTF8_STRING", "TEXT", "STRING"};

bool isTextType(const char* mime) {
  for (const char* t : kTextTypes) {
    if (std::strcmp(mime, t) == 0) return true;
  }
  return false;
}

TimePoint answerDeadline() {
  return now().addMillis(std::chrono::milliseconds(kAnswerTimeout).count());
}

using Manager =
    wayland::ProxyPtr<::zwlr_data_control_manager_v1, zwlr_data_control_manager_v1_destroy>;
using Device =
    wayland::ProxyPtr<::zwlr_data_control_device_v1, zwlr_data_control_device_v1_destroy>;
using Source =
    wayland::ProxyPtr<::zwlr_data_control_source_v1, zwlr_data_control_source_v1_destroy>;
using Seat = wayland::ProxyPtr<::wl_seat, wl_seat_destroy>;
using Offer = wayland::ProxyPtr<::zwlr_data_control_offer_v1, zwlr_data_control_offer_v1_destroy>;

class DataControlHolder final : public ClipboardHolder {
 public:
  DataControlHolder(wayland::Connection conn, DontDumpBytes text, const HoldOptions& o)
      : conn_(std::move(conn)), text_(std::move(text)), opts_(o) {}
  ~DataControlHolder() override {
    finish();
    // Events read but not yet dispatched may introduce offers (objects libwayland made for
    // them): dispatched, they are released like every other.
    (void)wl_display_dispatch_pending(conn_.display());
    offers_.clear();
    source_.reset();
    device_.reset();
    seat_.reset();
    manager_.reset();
  }

  // On the caller's thread: sets the selection and waits until the compositor has taken it.
  Status acquire() {
    auto mgr =
        conn_.bind<::zwlr_data_control_manager_v1>(zwlr_data_control_manager_v1_interface, 1);
    if (!mgr) return fail(mgr.error());
    manager_.reset(*mgr);
    auto seat = conn_.bind<::wl_seat>(wl_seat_interface, 1);
    if (!seat) return fail(seat.error());
    seat_.reset(*seat);
    device_.reset(zwlr_data_control_manager_v1_get_data_device(manager_.get(), seat_.get()));
    source_.reset(zwlr_data_control_manager_v1_create_data_source(manager_.get()));
    if (!device_ || !source_) {
      if (auto st = conn_.check(); !st) return st;
      return fail(Error("the compositor made no data device"));
    }
    zwlr_data_control_device_v1_add_listener(device_.get(), &kDeviceListener, this);
    zwlr_data_control_source_v1_add_listener(source_.get(), &kSourceListener, this);
    for (const char* t : kTextTypes) zwlr_data_control_source_v1_offer(source_.get(), t);
    zwlr_data_control_source_v1_offer(source_.get(), kSecretHintType.data());
    zwlr_data_control_device_v1_set_selection(device_.get(), source_.get());
    if (auto st = conn_.roundtrip(answerDeadline()); !st) return st;
    if (cancelled_) return fail(Error("the compositor did not take the selection"));
    return {};
  }
  void begin() { start(); }

 private:
  void serve() override {
    ::wl_display* d = conn_.display();
    End end = End::kConnectionLost;
    for (;;) {
      if (wl_display_dispatch_pending(d) < 0 || finished_) break;
      if (cancelled_) {
        end = End::kElsewhere;
        break;
      }
      if (pastedOut()) {
        end = End::kPastedOut;
        break;
      }
      // libwayland's protocol for waiting on its descriptor ourselves: prepare (dispatching
      // what got queued meanwhile), flush, wait, then read or cancel.
      bool broken = false;
      while (wl_display_prepare_read(d) != 0) {
        if (wl_display_dispatch_pending(d) < 0) {
          broken = true;
          break;
        }
      }
      if (broken) break;
      (void)wl_display_flush(d);
      const Woke w = wait(wl_display_get_fd(d), POLLIN, opts_.clearAt);
      if (w != Woke::kReady) {
        wl_display_cancel_read(d);
        end = w == Woke::kStop ? End::kStopped : End::kTime;
        break;
      }
      if (wl_display_read_events(d) < 0) break;
    }
    if (takesOff(end)) {
      // The selection is emptied only if this source is still it: a newer one (ours or
      // another program's) stays.
      source_.reset();
      (void)conn_.roundtrip(answerDeadline());
    }
    logEnd(end, "wayland", opts_);
    text_.reset();
  }

  bool pastedOut() const { return opts_.maxPastes > 0 && pastes_ >= opts_.maxPastes; }

  void send(const char* mime, int fd) {
    if (text_ && !pastedOut() && isTextType(mime)) {
      ++pastes_;
      (void)writeAndClose(fd, text_->view(), kPasteWriteTimeout);
    } else if (std::strcmp(mime, kSecretHintType.data()) == 0) {
      (void)writeAndClose(fd, asBytes(kSecretHintValue), kPasteWriteTimeout);
    } else {
      ::close(fd);
    }
  }

  static const ::zwlr_data_control_source_v1_listener kSourceListener;
  static const ::zwlr_data_control_device_v1_listener kDeviceListener;

  wayland::Connection conn_;
  Manager manager_;
  Seat seat_;
  Device device_;
  Source source_;
  std::optional<DontDumpBytes> text_;
  const HoldOptions opts_;
  bool cancelled_ = false;  // another source replaced ours
  bool finished_ = false;   // the seat went away
  std::int64_t pastes_ = 0;
  // Offers of the selections the device was told of (other programs' and our own): never
  // read, released with the holder.
  std::vector<Offer> offers_;
};

const ::zwlr_data_control_source_v1_listener DataControlHolder::kSourceListener = {
    .send = [](void* data, ::zwlr_data_control_source_v1*, const char* mime,
               std::int32_t fd) { static_cast<DataControlHolder*>(data)->send(mime, fd); },
    .cancelled =
        [](void* data, ::zwlr_data_control_source_v1*) {
          static_cast<DataControlHolder*>(data)->cancelled_ = true;
        },
};
const ::zwlr_data_control_device_v1_listener DataControlHolder::kDeviceListener = {
    // Offers of other clients' selections (and of our own) are not read: released at once.
    .data_offer =
        [](void* data, ::zwlr_data_control_device_v1*, ::zwlr_data_control_offer_v1* offer) {
          static_cast<DataControlHolder*>(data)->offers_.emplace_back(offer);
        },
    .selection = [](void*, ::zwlr_data_control_device_v1*, ::zwlr_data_control_offer_v1*) {},
    .finished =
        [](void* data, ::zwlr_data_control_device_v1*) {
          static_cast<DataControlHolder*>(data)->finished_ = true;
        },
    .primary_selection = [](void*, ::zwlr_data_control_device_v1*,
                            ::zwlr_data_control_offer_v1*) {},
};

}  // namespace

Result<std::unique_ptr<ClipboardHolder>> holdWithDataControl(std::string_view text,
                                                             const HoldOptions& o) {
  auto kept = DontDumpBytes::copyOf(asBytes(text));
  if (!kept) return fail(wrapf(kept.error(), kPrefix));
  auto conn = wayland::Connection::open(answerDeadline());
  if (!conn) return fail(wrapf(conn.error(), kPrefix));
  auto holder = std::make_unique<DataControlHolder>(std::move(*conn), std::move(*kept), o);
  if (auto st = holder->acquire(); !st) return fail(wrapf(st.error(), kPrefix));
  holder->begin();
  return std::unique_ptr<ClipboardHolder>(std::move(holder));
}

}  // namespace korvane::clipboard
