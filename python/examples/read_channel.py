#!/usr/bin/env python3
"""Reads one input channel of a Model Z90 and prints counts and millivolts.

    read_channel.py [--com N] [--channel C] [--sub-channel K] [--count N] [--unipolar]
"""

import argparse
import sys

import adq32


def main():
    parser = argparse.ArgumentParser(description="Read one channel of a Model Z90.")
    parser.add_argument("--version", action="version", version="read_channel.py %s" % adq32.__version__)
    parser.add_argument("--com", type=int, default=1, help="COM port number 1-16 (default 1)")
    parser.add_argument("--channel", type=int, default=0, choices=range(8), metavar="0-7")
    parser.add_argument("--sub-channel", type=int, default=0, choices=range(16), metavar="0-15")
    parser.add_argument("--count", type=int, default=5, help="readings to take (default 5)")
    parser.add_argument("--unipolar", action="store_true", help="0 to +5000 mV instead of +-5000 mV")
    args = parser.parse_args()

    block = adq32.DeviceBlock.defaults(com=args.com, Channel=args.channel, SubChannel=args.sub_channel,
                                       Polarity=0 if args.unipolar else 1)
    try:
        adq32.SignOn(block)
    except adq32.SignOnError as e:
        print("read_channel: %s" % e, file=sys.stderr)
        return 2
    try:
        print("signed on: firmware version %d, %.5f conversions per second" % (block.Version, block.SampleRate))
        adq32.SysCal(block)
        adq32.SetChanCode(block)
        adq32.FilterDelay(block.Filter)
        for i in range(1, args.count + 1):
            millivolts = adq32.GetConversion(block)
            print("%4d  channel %d/%-2d  %8d counts  %12.6f mV" % (i, block.Channel, block.SubChannel,
                                                                   block.Counts, millivolts))
    except adq32.Adq32Error as e:
        print("read_channel: %s" % e, file=sys.stderr)
        return 4
    finally:
        adq32.CloseDevice()
    return 0


if __name__ == "__main__":
    sys.exit(main())
