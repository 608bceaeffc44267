// doctor's word on ModemManager and brltty: whether each is there, and
// whether it would take an authorized pair's tty from the terminals, with
// the rule that keeps it away.
#include <algorithm>

#include "doctor.h"
#include "views.h"

namespace vyn::cli {

namespace {

std::string seen(const std::string &name, const GrabberFact &g) {
    std::string s = name + " is ";
    if (!g.running.empty()) {
        s += "running (process " + std::to_string(g.running.front()) + ")";
        if (!g.installed.empty()) s += ", installed: " + printable(g.installed);
    } else if (!g.installed.empty()) {
        s += "installed: " + printable(g.installed);
    } else {
        s += "present";
    }
    return s;
}

std::string pairText(const VidPid &p) { return hex4(p.vendor) + ":" + hex4(p.product); }

std::string joined(const std::vector<std::string> &items) {
    std::string out;
    for (const auto &i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

// A finding of check; false (and the finding "NAME not found" added) when
// the program is not on the machine.
bool startFinding(const char *check, const char *name, const GrabberFact &g, Finding &x,
                  std::vector<Finding> &out) {
    x.check = check;
    if (g.present()) return true;
    x.detail = std::string(name) + " not found";
    out.push_back(std::move(x));
    return false;
}

bool authorizedTty(const TtyFact &t) { return t.verdict != TtyVerdict::NotAuthorized; }

void judgeModemManager(const DoctorFacts &f, std::vector<Finding> &out) {
    const GrabberFact &mm = f.grabbers.modemManager;
    Finding x;
    if (!startFinding("modemmanager", "ModemManager", mm, x, out)) return;
    // ModemManager probes every tty whose udev properties lack
    // ID_MM_DEVICE_IGNORE=1 (its filter's first rule): the flag, set by a
    // udev rule on the terminal's tty, is what keeps it away.
    std::vector<std::string> exposed, kept;
    for (const auto &t : f.usbTtys)
        if (authorizedTty(t)) (t.tty.mmIgnore ? kept : exposed).push_back(printable(t.tty.node));
    const std::string fix =
        std::string("install the udev rules file ") + kRulesFileName +
        ", which sets ENV{ID_MM_DEVICE_IGNORE}=\"1\" on the terminals' ttys (for a pair of "
        "your own add a line ATTRS{idVendor}==\"VVVV\", ATTRS{idProduct}==\"PPPP\", "
        "ENV{ID_MM_DEVICE_IGNORE}=\"1\"), or: sudo systemctl disable --now ModemManager";
    if (!exposed.empty()) {
        x.problem = true;
        x.detail = seen("ModemManager", mm) + "; it probes " + joined(exposed) +
                   " (authorized pairs), whose udev properties lack ID_MM_DEVICE_IGNORE=1";
        x.fix = fix;
    } else if (!kept.empty()) {
        x.detail = seen("ModemManager", mm) + "; it leaves " + joined(kept) +
                   " alone (ID_MM_DEVICE_IGNORE=1)";
    } else if (!f.rulesInstalled) {
        x.problem = true;
        x.detail = seen("ModemManager", mm) +
                   "; it would probe a terminal's USB tty when one is plugged in "
                   "(nothing sets ID_MM_DEVICE_IGNORE=1 for the authorized pairs)";
        x.fix = fix;
    } else {
        x.detail = seen("ModemManager", mm) +
                   "; the udev rules file sets ID_MM_DEVICE_IGNORE=1 "
                   "for the terminals' pairs";
    }
    out.push_back(std::move(x));
}

void judgeBrltty(const DoctorFacts &f, std::vector<Finding> &out) {
    const GrabberFact &b = f.grabbers.brltty;
    Finding x;
    if (!startFinding("brltty", "brltty", b, x, out)) return;
    // brltty's udev rules match the USB device (SUBSYSTEM=="usb",
    // KERNEL!="*:*") by its pair and start brltty for it (RUN+= its
    // udev-wrapper, or ENV{SYSTEMD_WANTS}+="brltty-device@.service"), which
    // claims the device and so takes its tty away: see the template Debian's
    // brltty 6.5 ships, /usr/share/doc/brltty/examples/usb-template.rules.
    // Nothing in those rules tests a property another rule could set; what
    // udev honours is a file of the same name in /etc/udev/rules.d, which it
    // reads instead (a link to /dev/null masks the rules).
    std::vector<std::string> grabbed, files, masks;
    for (const auto &r : b.rules) {
        bool names = false;
        for (const auto &p : r.pairs)
            if (std::find(f.authorized.begin(), f.authorized.end(), p) != f.authorized.end()) {
                const std::string t = pairText(p);
                if (std::find(grabbed.begin(), grabbed.end(), t) == grabbed.end())
                    grabbed.push_back(t);
                names = true;
            }
        if (!names) continue;
        files.push_back(printable(r.path));
        masks.push_back("sudo ln -s /dev/null /etc/udev/rules.d/" +
                        printable(r.path.substr(r.path.rfind('/') + 1)));
    }
    if (!grabbed.empty()) {
        x.problem = true;
        x.detail = seen("brltty", b) + "; its udev rules (" + joined(files) +
                   ") name the authorized pair(s) " + joined(grabbed) +
                   ": brltty claims such a terminal as a braille display when it is plugged in, "
                   "and its tty goes away";
        std::string cmds;
        for (const auto &m : masks) cmds += m + " && ";
        x.fix = "mask brltty's rules (udev reads /etc/udev/rules.d first): " + cmds +
                "sudo udevadm control --reload; or, without a braille display: sudo apt "
                "remove brltty";
    } else {
        x.detail = seen("brltty", b) + (b.rules.empty()
                                            ? std::string("; no udev rules of it start it for "
                                                          "a USB device")
                                            : "; its udev rules name none of the authorized pairs");
    }
    out.push_back(std::move(x));
}

}  // namespace

void judgeGrabbers(const DoctorFacts &f, std::vector<Finding> &out) {
    judgeModemManager(f, out);
    judgeBrltty(f, out);
}

}  // namespace vyn::cli
