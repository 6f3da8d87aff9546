#!/usr/bin/env python3
"""Writes recording-settings replies of two-angle gangs as XML property lists, with the values
the multicam document must carry for them, computed here from the time-code labels."""
import plistlib
import sys

# name, framesPerSecond as the recorder reports it, drop frame, size, frame duration (numerator,
# denominator as the document writes it), labels
CASES = [
    ("25", 25.0, False, (1920, 1080), (1, 25), ["10:00:00:00", "10:00:02:13"]),
    ("2997df", 29.97, True, (1920, 1080), (1001, 30000), ["01:00:00;00", "04:59:59;29"]),
    ("50", 50.0, False, (1280, 720), (100, 5000), ["12:00:00:00", "11:59:59:37"]),
    ("5994df", 60000 / 1001, True, (1280, 720), (1001, 60000), ["23:59:50;00", "09:10:00;04"]),
]
NAMES = {"25": "FFVideoFormat1080p25", "2997df": "FFVideoFormat1080p2997",
         "50": "FFVideoFormat720p50", "5994df": "FFVideoFormat720p5994"}


def frame_number(label, nominal, drop):
    h, m, s, f = (int(x) for x in label.replace(";", ":").split(":"))
    frames = ((h * 60 + m) * 60 + s) * nominal + f
    if drop:
        dropped = 2 * nominal // 30
        minutes = h * 60 + m
        frames -= dropped * (minutes - minutes // 10)
    return frames


def seconds(label, rate, nominal, drop):
    if drop:
        return frame_number(label, nominal, True) / rate
    h, m, s, f = (int(x) for x in label.replace(";", ":").split(":"))
    return 3600 * h + 60 * m + s + f / rate


def time_text(frames, duration):
    numerator, denominator = duration
    return "%d/%ds" % (frames * numerator, denominator)


def main(out):
    for name, rate, drop, (w, h), duration, labels in CASES:
        nominal = round(rate)
        expected = {"formatName": NAMES[name], "tcFormat": "DF" if drop else "NDF", "clipStarts": {},
                    "labels": {}}
        starts = []
        for angle, label in zip(["Cam A", "Cam B"], labels):
            n = frame_number(label, nominal, drop)
            starts.append(n)
            reply = {
                "framesPerSecond": rate, "dropFrame": drop, "hSize": w, "vSize": h,
                "presetDurationInSeconds": 120.0,
                "audioTracks": [{"sampleRate": 48000.0, "bitsPerChannel": 24,
                                 "channels": [{"index": 0, "destination": "L"},
                                              {"index": 1, "destination": "R"}]}],
                "startTimeCodeInSeconds": seconds(label, rate, nominal, drop),
                "angleID": angle,
                "recordPath": "/media/%s/Take %s.mov" % (angle, name),
                "clipUniqueID": "%s-%s" % (name, angle),
            }
            with open("%s/%s-%s.plist" % (out, name, angle[-1]), "wb") as f:
                plistlib.dump(reply, f, fmt=plistlib.FMT_XML)
            expected["clipStarts"][angle] = time_text(n, duration)
            expected["labels"][angle] = label
        expected["tcStart"] = time_text(min(starts), duration)
        with open("%s/%s-expected.plist" % (out, name), "wb") as f:
            plistlib.dump(expected, f, fmt=plistlib.FMT_XML)


if __name__ == "__main__":
    main(sys.argv[1])
