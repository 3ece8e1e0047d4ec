#!/usr/bin/python3
"""Polled readings from a Model Z90 with pyserial, as a user would write them:
sign on at 300 baud, switch to 9600, send the settings (highest sample rate,
averaging 1, 24-bit unipolar words, 400 Hz filter, empty scan list), select
channel 1, then request readings. Prints "readings/s cpu_s_per_reading failed".

    pyserial_polled.py PORT COUNT
"""
import sys
import time

import serial


def frame(a, b):
    return bytes([a & 0xFF, b & 0xFF, (a + b) & 0xFF])


def sign_on(port):
    s = serial.Serial(port, 300, timeout=0.2)
    for _ in range(10):
        s.write(b"\x00")
        if s.read(1) == b"\x03":
            break
    else:
        sys.exit("no unit")
    time.sleep(0.3)
    s.reset_input_buffer()
    s.write(b"\x88")
    time.sleep(0.15)
    s.write(b"\x00")  # baud code 0: 9600
    if s.read(1) != b"\x00":
        sys.exit("no baud echo")
    s.baudrate = 9600
    s.timeout = 1.0
    time.sleep(0.3)
    s.write(b"\x00")
    # Mode: divider 1, 24-bit unipolar, gain 1; averaging 1, filter 2.
    s.write(frame(0x00, 0x90) + frame(0x01, 0x00) + frame(0x01, 0x02) + frame(0x00, 0x00))
    if s.read(3) != bytes([0x00, 0x90, 0x01]):
        sys.exit("mode not read back")
    # Interval of 1 s (3905 ticks) and a scan list that skips every channel.
    s.write(frame(0x41, 0x0F) + frame(0x00, 16) + frame(16, 16) + frame(16, 16) + frame(16, 0))
    time.sleep(0.25)
    s.reset_input_buffer()
    s.write(frame(0x01, 0x10))  # channel 1
    return s


def main():
    port, count = sys.argv[1], int(sys.argv[2])
    s = sign_on(port)
    for _ in range(20):
        s.write(frame(0x81, 0))
        s.read(4)
    failed = 0
    wall0, cpu0 = time.monotonic(), time.process_time()
    for _ in range(count):
        s.write(frame(0x81, 0))
        r = s.read(4)
        if len(r) != 4 or r[0] != 0x81:
            failed += 1
            s.reset_input_buffer()
    wall, cpu = time.monotonic() - wall0, time.process_time() - cpu0
    s.write(frame(0x8A, 0) + b"\x00")
    s.close()
    print("%.3f %.9f %d" % (count / wall, cpu / count, failed))


if __name__ == "__main__":
    main()
