"""z90ports and adq32.list_ports(): the list from a fake sysfs tree (USB and
PNP ports, ports that are not serial ports), the slots ADQ32_COM<n> give,
who may open a port and who holds it, that the list sends nothing, and
--probe against z90sim. Programs come from Z90PORTS and Z90SIM."""

import json
import os
import pwd
import grp
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

Z90PORTS = os.environ.get("Z90PORTS", "")
Z90SIM = os.environ.get("Z90SIM", "")


def run(args, env=None, user=None, timeout=20):
    full = {k: v for k, v in os.environ.items() if not k.startswith("ADQ32_COM")}
    full.update(env or {})
    preexec = None
    if user:
        entry = pwd.getpwnam(user)

        def preexec():
            os.setgroups([])
            os.setgid(entry.pw_gid)
            os.setuid(entry.pw_uid)
    return subprocess.run([Z90PORTS] + list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, env=full, preexec_fn=preexec)


def listed(args=(), **kw):
    r = run(["--json"] + list(args), **kw)
    if r.returncode != 0:
        raise AssertionError("z90ports failed: %s" % r.stderr)
    return {p["device"]: p for p in json.loads(r.stdout)}


class OpenWatch:
    """inotify's IN_OPEN on a set of device files (through libc)."""

    IN_OPEN = 0x20

    def __init__(self, paths):
        import ctypes
        import ctypes.util
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.paths = {}
        for path in paths:
            wd = self.libc.inotify_add_watch(self.fd, path.encode(), self.IN_OPEN)
            if wd < 0:
                raise OSError(ctypes.get_errno(), "inotify_add_watch " + path)
            self.paths[wd] = path

    def opened(self):
        import struct
        seen = []
        while select.select([self.fd], [], [], 0.1)[0]:
            data = os.read(self.fd, 4096)
            while data:
                wd, _, _, length = struct.unpack_from("iIII", data)
                seen.append(self.paths.get(wd, "?"))
                data = data[16 + length:]
        return seen

    def close(self):
        os.close(self.fd)


class FakeTree:
    """A sysfs and /dev like a machine with an FTDI adapter (ttyUSB0, under a
    hub, with a serial number), a CDC-ACM board (ttyACM0, no serial number),
    a PNP UART behind the serial core's layers (ttyS0), an 8250 placeholder
    with no UART (ttyS1) and a virtual terminal (tty1). Each device node is a
    link to a pseudo-terminal of its own, so that it is a real character
    device that nothing else holds."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="z90ports-")
        self.sys = os.path.join(self.root, "sys")
        self.dev = os.path.join(self.root, "dev")
        self.masters = {}
        self.slaves = {}
        usb = "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2"
        self.device(usb, idVendor="0403", idProduct="6001", serial="A50285BI", manufacturer="FTDI",
                    product="FT232R USB UART")
        self.device(usb + "/1-1.2:1.0", bInterfaceNumber="00", interface="FT232R USB UART",
                    driver="ftdi_sio")
        self.device(usb + "/1-1.2:1.0/ttyUSB0", driver="ftdi_sio")
        self.tty("ttyUSB0", usb + "/1-1.2:1.0/ttyUSB0")
        acm = "devices/pci0000:00/0000:00:14.0/usb1/1-3"
        self.device(acm, idVendor="2341", idProduct="0043", manufacturer="Arduino (www.arduino.cc)")
        self.device(acm + "/1-3:1.0", bInterfaceNumber="00", driver="cdc_acm")
        self.tty("ttyACM0", acm + "/1-3:1.0")
        self.device("devices/pnp0/00:01", id="PNP0501", driver="serial")
        self.device("devices/pnp0/00:01/00:01:0", driver="ctrl", subsystem="serial-base")
        self.device("devices/pnp0/00:01/00:01:0/00:01:0.0", driver="port", subsystem="serial-base")
        self.tty("ttyS0", "devices/pnp0/00:01/00:01:0/00:01:0.0", type="4")
        self.device("devices/platform/serial8250", driver="serial8250")
        self.tty("ttyS1", "devices/platform/serial8250", type="0")
        self.tty("tty1", None)
        self.by_id("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "ttyUSB0")
        self.by_id("usb-Arduino__www.arduino.cc__0043-if00", "ttyACM0")

    def device(self, path, driver=None, subsystem=None, **attributes):
        d = os.path.join(self.sys, path)
        os.makedirs(d, exist_ok=True)
        for name, value in attributes.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(value + "\n")
        for kind, name in (("drivers", driver), ("", subsystem)):
            if not name:
                continue
            bus = subsystem or "usb"
            target = os.path.join(self.sys, "bus", bus, "drivers", name) if kind else os.path.join(self.sys, "bus", name)
            os.makedirs(target, exist_ok=True)
            os.symlink(os.path.relpath(target, d), os.path.join(d, "driver" if kind else "subsystem"))

    def tty(self, name, device, **attributes):
        d = os.path.join(self.sys, "class", "tty", name)
        os.makedirs(d)
        for key, value in attributes.items():
            with open(os.path.join(d, key), "w") as f:
                f.write(value + "\n")
        if device:
            os.symlink(os.path.relpath(os.path.join(self.sys, device), d), os.path.join(d, "device"))
        master, slave = os.openpty()
        os.set_blocking(master, False)
        self.masters[name] = master
        self.slaves[name] = os.ttyname(slave)
        os.close(slave)
        os.makedirs(self.dev, exist_ok=True)
        os.symlink(self.slaves[name], os.path.join(self.dev, name))

    def by_id(self, link, name):
        d = os.path.join(self.dev, "serial", "by-id")
        os.makedirs(d, exist_ok=True)
        os.symlink("../../" + name, os.path.join(d, link))

    def path(self, name):
        return os.path.join(self.dev, name)

    def args(self):
        return ["--sysfs-root", self.sys, "--dev-root", self.dev]

    def close(self):
        for fd in self.masters.values():
            os.close(fd)
        shutil.rmtree(self.root, ignore_errors=True)


@unittest.skipUnless(Z90PORTS, "z90ports is not built")
class FakeSysfs(unittest.TestCase):
    def setUp(self):
        self.tree = FakeTree()
        self.addCleanup(self.tree.close)

    def test_fields_of_each_kind_of_port(self):
        ports = listed(self.tree.args())
        t = self.tree
        self.assertEqual(sorted(ports), sorted(t.path(n) for n in ("ttyACM0", "ttyS0", "ttyUSB0")),
                         "a placeholder with no UART, or a virtual terminal, was listed")
        by_id = os.path.join(t.dev, "serial", "by-id")
        cases = [
            ("ttyUSB0", dict(name="ttyUSB0", vid=0x0403, pid=0x6001, serial_number="A50285BI", manufacturer="FTDI",
                             product="FT232R USB UART", interface="FT232R USB UART", location="1-1.2:1.0",
                             driver="ftdi_sio", description="FT232R USB UART",
                             hwid="USB VID:PID=0403:6001 SER=A50285BI LOCATION=1-1.2:1.0",
                             by_id=os.path.join(by_id, "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"))),
            ("ttyACM0", dict(vid=0x2341, pid=0x0043, serial_number=None, manufacturer="Arduino (www.arduino.cc)",
                             product=None, interface=None, location="1-3:1.0", driver="cdc_acm",
                             hwid="USB VID:PID=2341:0043 LOCATION=1-3:1.0",
                             by_id=os.path.join(by_id, "usb-Arduino__www.arduino.cc__0043-if00"))),
            ("ttyS0", dict(vid=None, pid=None, serial_number=None, location=None, driver="serial", hwid="PNP0501",
                           description="n/a", by_id=None)),
        ]
        for name, expected in cases:
            for field, value in expected.items():
                with self.subTest(port=name, field=field):
                    self.assertEqual(ports[t.path(name)][field], value)
        for name in ("ttyUSB0", "ttyACM0", "ttyS0"):
            with self.subTest(port=name, field="access"):
                p = ports[t.path(name)]
                self.assertEqual((p["accessible"], p["reason"], p["holder_pid"]), (True, None, None))

    def test_text_shows_the_same(self):
        r = run(self.tree.args(), env={"ADQ32_COM3": self.tree.path("ttyUSB0")})
        self.assertEqual(r.returncode, 0, r.stderr)
        block = r.stdout.split(self.tree.path("ttyUSB0"), 1)[1].split("\n" + self.tree.dev, 1)[0]
        for text in ("COM3", "FT232R USB UART", "0403:6001", "serial A50285BI", "driver: ftdi_sio", "access: yes",
                     "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"):
            self.assertIn(text, block)

    def test_slots(self):
        # COM3 names the adapter through its stable link; COM2 a pty that is no
        # system port (z90sim's link); COM4 something missing.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        pty = os.ttyname(slave)
        os.close(slave)
        link = os.path.join(self.tree.root, "z90")
        os.symlink(pty, link)
        missing = os.path.join(self.tree.root, "no-such-port")
        byid = os.path.join(self.tree.dev, "serial", "by-id", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0")
        env = {"ADQ32_COM3": byid, "ADQ32_COM2": link, "ADQ32_COM4": missing, "ADQ32_COM5": byid}
        ports = listed(self.tree.args(), env=env)
        cases = [(self.tree.path("ttyUSB0"), 3, True), (link, 2, True), (missing, 4, False),
                 (self.tree.path("ttyACM0"), None, True)]
        for device, slot, accessible in cases:
            with self.subTest(device=device):
                self.assertIn(device, ports)
                self.assertEqual((ports[device]["slot"], ports[device]["accessible"]), (slot, accessible))
        self.assertNotIn(byid, ports, "a second slot naming a listed port made it a second entry")
        self.assertRegex(ports[missing]["reason"], r"^COM4 \(.*no-such-port\): no such device\.\n")

    def test_holder_is_named(self):
        held = os.open(self.tree.path("ttyACM0"), os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, held)
        device = self.tree.path("ttyACM0")
        cases = [({"ADQ32_COM2": device}, "COM2 (%s)" % device), ({}, device)]
        for env, headline in cases:
            with self.subTest(headline=headline):
                p = listed(self.tree.args(), env=env)[device]
                self.assertFalse(p["accessible"])
                self.assertEqual(p["holder_pid"], os.getpid())
                self.assertTrue(p["reason"].startswith("%s: in use by another program (pid %d, " %
                                                       (headline, os.getpid())), p["reason"])
        q = listed(self.tree.args())[self.tree.path("ttyUSB0")]
        self.assertTrue(q["accessible"], "a port nobody holds was reported held")

    def test_listing_opens_no_port(self):
        # A device nobody named may not be ours: the list sends it nothing and
        # does not even open it (an open raises the modem lines).
        watch = OpenWatch(self.tree.slaves.values())
        self.addCleanup(watch.close)
        listed(self.tree.args(), env={"ADQ32_COM2": self.tree.path("ttyACM0")})
        self.assertEqual(watch.opened(), [])
        for name, master in self.tree.masters.items():
            with self.subTest(port=name):
                try:
                    data = os.read(master, 64)
                except (BlockingIOError, OSError):
                    data = b""
                self.assertEqual(data, b"")
        # The watch itself sees an open.
        os.close(os.open(self.tree.slaves["ttyUSB0"], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))
        self.assertEqual(watch.opened(), [self.tree.slaves["ttyUSB0"]])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to act as another user")
    def test_permission_names_the_group(self):
        user = "z90test-c"
        try:
            pwd.getpwnam(user)
        except KeyError:
            subprocess.run(["/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                            "/nonexistent", "--shell", "/usr/sbin/nologin", user], capture_output=True, timeout=30)
            pwd.getpwnam(user)
        group = "dialout"
        grp.getgrnam(group)
        pty = self.tree.slaves["ttyUSB0"]
        os.chown(pty, 0, grp.getgrnam(group).gr_gid)
        os.chmod(pty, 0o660)
        os.chmod(self.tree.root, 0o755)
        p = listed(self.tree.args(), user=user)[self.tree.path("ttyUSB0")]
        self.assertEqual((p["accessible"], p["group"]), (False, group))
        self.assertRegex(p["reason"], r"permission denied\.\n  Join the dialout group")
        self.assertTrue(listed(self.tree.args())[self.tree.path("ttyUSB0")]["accessible"])

    def test_list_ports_in_python_gives_the_same(self):
        wrapper = os.path.join(self.tree.root, "z90ports")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec "%s" %s "$@"\n' % (Z90PORTS, " ".join('"%s"' % a for a in self.tree.args())))
        os.chmod(wrapper, 0o755)
        env = dict(os.environ, ADQ32_Z90PORTS=wrapper, PYTHONPATH=os.environ.get("PYTHON_PACKAGE", ""))
        code = ("import adq32, dataclasses, json; "
                "print(json.dumps([dataclasses.asdict(p) for p in adq32.list_ports()]))")
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        from_python = {p["device"]: p for p in json.loads(r.stdout)}
        self.assertEqual(from_python, listed(self.tree.args()))
        self.assertEqual(from_python[self.tree.path("ttyUSB0")]["vid"], 0x0403)


@unittest.skipUnless(Z90PORTS, "z90ports is not built")
class ThisMachine(unittest.TestCase):
    def test_real_ports_and_their_default_slots(self):
        ports = listed()
        for device, p in ports.items():
            with self.subTest(device=device):
                self.assertTrue(os.path.exists(device))
                self.assertFalse(device.startswith("/dev/tty") and device[8:].isdigit(), "a virtual terminal")
        if os.path.exists("/sys/class/tty/ttyS0/device") and "/dev/ttyS0" in ports:
            self.assertEqual(ports["/dev/ttyS0"]["slot"], 1)

    def test_bad_arguments(self):
        for args in (["--probe"], ["--sysfs-root"], ["--frobnicate"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 1)
                self.assertIn("z90ports: ", r.stderr)


@unittest.skipUnless(Z90PORTS and Z90SIM, "z90ports or z90sim is not built")
class Probe(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="z90ports-probe-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.link = os.path.join(self.dir, "z90")
        self.sim = subprocess.Popen([Z90SIM, "--link", self.link, "--version", "117", "--digital-inputs", "0x3C"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop)
        deadline = time.monotonic() + 10
        while not os.path.islink(self.link):
            if time.monotonic() > deadline or self.sim.poll() is not None:
                self.fail("z90sim did not make its link")
            time.sleep(0.02)

    def stop(self):
        self.sim.send_signal(signal.SIGTERM)
        try:
            self.sim.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.sim.kill()
            self.sim.wait()
        self.sim.stderr.close()

    def test_probe_by_path_and_by_slot(self):
        cases = [(["--probe", self.link], {}), (["--probe", "COM6"], {"ADQ32_COM6": self.link})]
        for args, env in cases:
            with self.subTest(args=args):
                r = run(args + ["--json"], env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                out = json.loads(r.stdout)
                self.assertEqual((out["version"], out["digital_inputs"]), (117, 0x3C))
        r = run(["--probe", self.link])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("firmware version 117", r.stdout)
        self.assertIn("0x3C (00111100", r.stdout)

    def test_probe_of_what_cannot_sign_on(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        silent = os.ttyname(slave)
        os.close(slave)
        cases = [(["--probe", silent], 3, "no answer from the unit"),
                 (["--probe", os.path.join(self.dir, "missing")], 2, "no such device"),
                 (["--probe", "COM17"], 2, "COM1 to COM16")]
        for args, status, words in cases:
            with self.subTest(args=args):
                r = run(args, timeout=30)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(words, r.stderr)


if __name__ == "__main__":
    unittest.main()
