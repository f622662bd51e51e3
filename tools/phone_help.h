// The help texts of korvane-phone: the program's, and one per command.
#pragma once

#include <string_view>

namespace korvane::phonecli {

inline constexpr std::string_view kExitStatusHelp = R"(Exit status:
  0   done: typed, approved, armed, disarmed, paired, looked
  1   refused by the daemon: not armed, not approved, text or window not allowed
  2   failed: not delivered, not opened, not typed, not paired, no usable credentials
  3   not typed, but put on the clipboard instead: paste it
  64  wrong command line, or nothing to send
)";

inline constexpr std::string_view kMainHelp =
    R"(Usage: korvane-phone [--credentials FILE] COMMAND [ARGUMENTS]

A command-line phone for the korvane daemon: pair with it once, then send secrets
that it types into the window that has the keyboard focus.

Commands:
  pair CODE       pair with the daemon; CODE is the korvane-pair.png image, the
                  korvane://pair link it holds, or - to read the link from standard input
  send            send a secret, read from standard input or typed at a hidden prompt
  approve         approve the next secret (the daemon asks for approvals by default);
                  with --for-window, for the window that has the focus now only
  look            show which window has the focus, as the daemon would type into it
  arm [MS]        open the daemon's arm window, for MS milliseconds if given
  disarm          close the arm window
  show            show the stored pairing: device id, daemon address, key fingerprint
  help [COMMAND]  show this help, or a command's

Options (every command takes them):
  --credentials FILE  where the pairing is kept; by default
                      $XDG_CONFIG_HOME/korvane-phone/credentials.json, or
                      ~/.config/korvane-phone/credentials.json (mode 0600, folder 0700)
  -h, --help          show help; after a command, that command's help
  --version           show the version

With the daemon's defaults a secret needs an approval and an open arm window, both
used up by the secret, and the approval lasts 15 seconds:
  korvane-phone approve && korvane-phone arm && korvane-phone send

)";

inline constexpr std::string_view kPairHelp =
    R"(Usage: korvane-phone pair [--credentials FILE] [--device-id ID] [--host HOST] [--force] CODE

Pairs this phone with the daemon that shows the pairing code. CODE is one of:
  korvane-pair.png   the image the daemon writes in its working folder; the QR code in
                     it is read as a phone's camera would
  korvane://pair?... the link the QR code holds
  -                  read the link from standard input (a link given on the command line
                     is visible to other users in the process list while this runs)

The daemon's public key is checked against the fingerprint in the code before anything
is sent; this phone's new device key is sent sealed to that key. The pairing code works
once, for 10 minutes, and only while the daemon has no phone paired.

The credentials are written owner-only (0600, in a 0700 folder) and their stored key is
checked against the same fingerprint whenever they are loaded.

Options:
  --device-id ID  the name to pair under (1 to 255 bytes); by default the daemon picks
                  one ("ios-" and 16 hex digits)
  --host HOST     connect to HOST instead of the address in the code (for example when
                  the daemon advertises an address this machine cannot reach)
  --force         replace credentials that are already there
  --credentials FILE, -h/--help: as for every command

)";

inline constexpr std::string_view kSendHelp = R"(Usage: korvane-phone send [--credentials FILE]

Sends one secret to the daemon, which types it into the window that has the keyboard
focus, or puts it on the clipboard as its configuration allows.

The secret is never taken from the command line, where other users could read it in
the process list:
  - when standard input is a terminal, it is typed at a prompt that does not show it;
  - otherwise all of standard input is the secret, with exactly one trailing line feed
    (or carriage return and line feed) removed: `echo pw`, `printf pw` and a file saved
    by an editor all send "pw", while "pw" and two line feeds sends "pw" and one line
    feed (which the daemon refuses unless allow_newlines is set).
The secret is wiped from memory once it is sealed, and is never printed.

With the daemon's defaults, send `korvane-phone approve` and `korvane-phone arm` first.

)";

inline constexpr std::string_view kApproveHelp =
    R"(Usage: korvane-phone approve [--credentials FILE] [--for-window]

Approves the next secret from this phone. The daemon asks for an approval before every
secret unless two_man_enabled is false; the approval lasts approve_window_ms (15 s by
default), and a secret that passes the text and window checks uses it up, even when the
closed arm window then refuses it: approve again before the next try.

Options:
  --for-window  first ask the daemon which window has the focus (as `look` does), show
                it, and approve a secret for that window only: the daemon refuses to type
                it while another window has the focus (and keeps the approval for the
                window approved). Needs a daemon paired with version 4, on a desktop that
                tells the focused window (X11, sway, KDE Plasma; not GNOME).

)";

inline constexpr std::string_view kLookHelp = R"(Usage: korvane-phone look [--credentials FILE]

Asks the daemon which window has the keyboard focus, the one a secret would be typed
into now, and shows its application and title. The answer is sealed by the daemon for
this phone. Needs a daemon paired with version 4 (its pairing code says pv=4), which may
turn this off (allow_target_preview: false); on some desktops (GNOME) the daemon cannot
tell the focused window, and says so.

)";

inline constexpr std::string_view kArmHelp = R"(Usage: korvane-phone arm [--credentials FILE] [MS]

Opens the daemon's arm window: secrets are typed only while it is open. It stays open
for MS milliseconds when given (a whole number above 0), else for the daemon's
arm_duration_ms (20 s by default), and the next secret closes it again unless
arm_consume_on_inject is false.

)";

inline constexpr std::string_view kDisarmHelp = R"(Usage: korvane-phone disarm [--credentials FILE]

Closes the daemon's arm window at once: no secret is typed until the next arm.

)";

inline constexpr std::string_view kShowHelp = R"(Usage: korvane-phone show [--credentials FILE]

Shows the stored pairing: the device id, the daemon's address and the fingerprint of
its key (compare it with the fp= in the pairing code). The device key is not shown.

)";

}  // namespace korvane::phonecli
