#!/usr/bin/env python3
"""A scripted recorder for the console's tests.

Listens on 127.0.0.1 (port chosen by the system, printed as "PORT <n>"), takes one client at a time,
and answers the remote-control words with canned replies: text lines end with LF CR, property lists
are made by plistlib, preview frames are a JPEG file made by ffmpeg. Every reply is split across
several writes (a JPEG exactly between its final FF and D9) so that the client sees it over several
reads. Every line received is printed as "RECV <line>" and every connection as "CONNECT".

  --version N       answer VERSION with N (0: answer "UNKNOWN COMMAND")
  --login U:P       require USER U and PASS P first
  --jpeg PATH       the preview frame (without it FRAME answers "ERROR NO VIDEO TRACK")
  --devices N       the device count
  --framing F       how commands are framed: "line" (default) answers every line of a read, as the
                    recorder does now; "read" takes each read as one command line, as the recorder
                    did before: the read is trimmed and split at blanks, word 1 is the command and
                    a word 2 whose leading number is 1 to 7 (without ".") is the device index, so
                    "STATUS 1\n\r</plist>\n\r" read at once is one STATUS, answered once
  --stall WORD      leave the first WORD unanswered; its reply goes out, late, when the next bytes
                    arrive on that connection, followed by the answers to those bytes
  --deck-words      answer REMAIN, VTRINPOINT and VTROUTPOINT (else "UNKNOWN COMMAND")
  --close-on-refusal  close the connection after answering "INCORRECT PASSWORD", as a recorder
                    with a login time limit does
  --huge-frame      answer the first FRAME with 9 MiB that begin and end like a JPEG
  --wrong-kind WORD answer the first WORD with a property list instead of its text line
  --whole           send every reply in one write, without pauses (for benchmarks)
  --settings PATH   answer RECORDINGSETTINGS with the dictionary of this property list, plus the
                    "clipUniqueID" of the latest take (a new one at every RECORD)
  --name-rule       refuse SETRECNAME ("ERROR") for a name holding ":", "/", "\\" or "."
  --no-schedule     answer the schedule words "UNKNOWN COMMAND", as recorders before schedules did

Settings are kept as the recorder keeps them: SETRECNAME, SETAUTO, SETDURATION ("INCORRECT DURATION"
below 1 s), SETDESTINATIONS (a property list gathered up to "</plist>"; "INVALID XML" unless it is
an array of dictionaries whose folders exist), the schedule words (SETSCHEDULEDRECORDING adds or
replaces by "UUID"), and the old folder words of recorders below version 200. Every property list
received is printed, as plistlib read it, as "PLIST <word> <json>". Deck words answer "OK".
"""
import base64
import datetime
import json
import os
import argparse
import plistlib
import socket
import sys
import time
import uuid


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", type=int, default=203)
    ap.add_argument("--login", default="")
    ap.add_argument("--jpeg", default="")
    ap.add_argument("--devices", type=int, default=1)
    ap.add_argument("--stall", default="")
    ap.add_argument("--framing", choices=["line", "read"], default="line")
    ap.add_argument("--deck-words", action="store_true")
    ap.add_argument("--close-on-refusal", action="store_true")
    ap.add_argument("--huge-frame", action="store_true")
    ap.add_argument("--wrong-kind", default="")
    ap.add_argument("--whole", action="store_true")
    ap.add_argument("--settings", default="")
    ap.add_argument("--name-rule", action="store_true")
    ap.add_argument("--no-schedule", action="store_true")
    args = ap.parse_args()

    jpeg = open(args.jpeg, "rb").read() if args.jpeg else None
    settings = plistlib.load(open(args.settings, "rb")) if args.settings else None
    state = {"clip": "", "rec": "IDLE", "stalled": None, "stall_done": False, "huge_done": False, "wrong_done": False,
             "name": "Take A", "auto": False, "duration": 3600.0, "destinations": [{"folderPath": "/tmp", "highRes": True}],
             "events": [], "old": {"RAWCAPTUREPATH": "/", "MOVIECAPTUREPATH": "/", "REFMOVIEPATH": "/",
                                    "CREATEREFMOVIE": "1", "CREATESELFMOVIE": "0"}}

    def as_json(value):
        def conv(v):
            if isinstance(v, dict):
                return {k: conv(x) for k, x in v.items()}
            if isinstance(v, list):
                return [conv(x) for x in v]
            if isinstance(v, datetime.datetime):
                return v.replace(tzinfo=datetime.timezone.utc).isoformat() if v.tzinfo is None else v.isoformat()
            if isinstance(v, bytes):
                return base64.b64encode(v).decode()
            return v
        return json.dumps(conv(value), sort_keys=False)

    def parse_plist(word, text):
        try:
            value = plistlib.loads(text.encode("utf-8"))
        except Exception as e:  # noqa: BLE001 - any parse failure is the recorder's "INVALID XML"
            print("PLIST-ERROR", word, str(e).replace("\n", " "), flush=True)
            return None
        print("PLIST", word, as_json(value), flush=True)
        return value

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    print("PORT", srv.getsockname()[1], flush=True)

    def send_split(conn, data, cuts):
        if args.whole:
            conn.sendall(data)
            return
        pos = 0
        for cut in cuts + [len(data)]:
            if cut <= pos or cut > len(data):
                continue
            conn.sendall(data[pos:cut])
            pos = cut
            time.sleep(0.005)

    def text(s):
        return (s + "\n\r").encode()

    def status_dict():
        return plistlib.dumps({
            "recordingName": state["name"],
            "autorecording": state["auto"],
            "elapsed": "00:00:02:00",
            "timeCode": "11:00:00:00",
            "recordingState": state["rec"],
            "audio1": 0.5, "audio2": 0.25, "audio3": 0.125, "audio4": 0.0,
            "recordingPaths": [],
            "startTimeCode": "00:00:00:00",
            "startTimeCodeInSeconds": 0.0,
            "durationInSeconds": 0.0,
            "clipUniqueID": state["clip"],
            "vtrStatus": "IDLE",
            "vtrIsCapturing": False,
        }, fmt=plistlib.FMT_XML)

    def reply_for(word, rest, authorised):
        if not authorised:
            return None
        if word == "VERSION":
            return text(str(args.version)) if args.version else text("UNKNOWN COMMAND")
        if word == "DEVICECOUNT" and args.version >= 200:
            return text(str(args.devices))
        if word == "COUNT" and (args.version == 0 or args.version < 200):
            return text(str(args.devices))
        if word == "DEVICENAME":
            return text("Input " + (rest[0] if rest else "1"))
        if word == "STATUS":
            return text(state["rec"])
        if word == "RECNAME":
            return text(state["name"])
        if word == "AUTO":
            return text("1" if state["auto"] else "0")
        if word == "SETRECNAME":
            name = " ".join(rest[1:]) if rest else ""
            if args.name_rule and any(c in name for c in ":/\\."):
                return text("ERROR")
            state["name"] = name
            return text("OK")
        if word == "SETAUTO":
            state["auto"] = len(rest) > 1 and rest[1] == "1"
            return text("OK")
        if word == "DURATION":
            return text("%f" % state["duration"])
        if word == "SETDURATION":
            try:
                seconds = float(rest[1])
            except (IndexError, ValueError):
                seconds = 0.0
            if not seconds >= 1.0:
                return text("INCORRECT DURATION")
            state["duration"] = seconds
            return text("OK")
        if word == "DESTINATIONS" and args.version >= 201:
            return plistlib.dumps(state["destinations"], fmt=plistlib.FMT_XML)
        if word == "SETDESTINATIONS":
            value = parse_plist(word, " ".join(rest[1:]))
            if not isinstance(value, list) or not all(isinstance(d, dict) for d in value):
                return text("INVALID XML")
            if any(not os.path.isdir(d.get("folderPath", "/")) for d in value):
                return text("INVALID XML")
            state["destinations"] = value
            return text("OK")
        if word in ("COUNTSCHEDULEDRECORDINGS", "SCHEDULEDRECORDING", "SETSCHEDULEDRECORDING",
                    "REMOVESCHEDULEDRECORDING") and args.no_schedule:
            return text("UNKNOWN COMMAND")
        if word == "COUNTSCHEDULEDRECORDINGS":
            return text(str(len(state["events"])))
        if word == "SCHEDULEDRECORDING":
            try:
                event = state["events"][int(rest[1]) - 1]
            except (IndexError, ValueError):
                event = {}
            return plistlib.dumps(event, fmt=plistlib.FMT_XML)
        if word == "SETSCHEDULEDRECORDING":
            event = parse_plist(word, " ".join(rest[1:]))
            if not isinstance(event, dict):
                return text("INVALID XML")
            state["events"] = [e for e in state["events"] if e.get("UUID") != event.get("UUID")] + [event]
            return text("OK")
        if word == "REMOVESCHEDULEDRECORDING":
            uid = " ".join(rest[1:])
            state["events"] = [e for e in state["events"] if e.get("UUID") != uid]
            return text("OK")
        if word in state["old"] and args.version < 200:
            return text(state["old"][word])
        if word.startswith("SET") and word[3:] in state["old"] and args.version < 200:
            state["old"][word[3:]] = " ".join(rest[1:])
            return text("OK")
        if word.startswith("VTR") and args.deck_words and word not in ("VTRINPOINT", "VTROUTPOINT"):
            return text("OK")
        if word == "VALIDATECAPTUREPATH" and args.version >= 200:
            path = " ".join(rest)
            return text("OK" if os.path.isdir(path) else "NONEXISTENT")
        if word == "JPEGCAPTURE":
            return text("OK")
        if word == "TIMECODE":
            return text("10:00:00:00")
        if word == "ELAPSED":
            return text("00:00:01:00")
        if word in ("AUDIO1", "AUDIO2", "AUDIO3", "AUDIO4"):
            return text("%f" % (0.25 * int(word[-1])))
        if word == "DROPPEDFRAMES":
            return text("Dropped Frames: 3")
        if word in ("REMAIN", "VTRINPOINT", "VTROUTPOINT"):
            if not args.deck_words:
                return text("UNKNOWN COMMAND")
            return text({"REMAIN": "01:30:00", "VTRINPOINT": "01:00:00:00", "VTROUTPOINT": "NOT_SET"}[word])
        if word == "FRAME":
            if args.huge_frame and not state["huge_done"]:
                state["huge_done"] = True
                print("HUGE", flush=True)
                return b"\xff\xd8" + bytes(9 * 1024 * 1024) + b"\xff\xd9"
            return jpeg if jpeg else text("ERROR NO VIDEO TRACK")
        if word == "STATUSDICT" and args.version >= 202:
            return status_dict()
        if word == "RECORDINGSETTINGS" and args.version >= 202 and settings is not None:
            return plistlib.dumps(dict(settings, clipUniqueID=state["clip"]), fmt=plistlib.FMT_XML)
        if word == "RECORDINGSETTINGS" and args.version >= 202:
            return plistlib.dumps({"framesPerSecond": 25.0, "dropFrame": False, "hSize": 320, "vSize": 240,
                                   "angleID": "Peer"}, fmt=plistlib.FMT_XML)
        if word == "RECORD":
            if state["rec"] != "IDLE":
                return text("ALREADY RECORDING")
            state["rec"] = "REC"
            state["clip"] = str(uuid.uuid4()).upper()
            return text("OK")
        if word == "STOP":
            if state["rec"] == "IDLE":
                return text("NOT RECORDING")
            state["rec"] = "IDLE"
            return text("OK")
        if word == "PAUSE":
            if state["rec"] == "IDLE":
                return text("NOT RECORDING")
            state["rec"] = "PAUSE" if state["rec"] == "REC" else "REC"
            return text("OK")
        return text("UNKNOWN COMMAND")

    def cuts_for(data):
        if data[:2] == b"\xff\xd8":
            return [len(data) // 3, len(data) - 1]  # the final FF and D9 in two writes
        return [len(data) // 2, len(data) - 1]

    def commands_of(data, buf):
        """The command lines of one read (and what is left for the next), by the framing."""
        if args.framing == "read":
            # The whole read is one line: control characters trimmed at both ends.
            line = data.decode("utf-8", "replace").strip("".join(chr(c) for c in range(33)) + "\x7f")
            words = line.split(" ")
            word, rest = words[0].upper(), words[1:]
            if rest:
                lead = ""
                for ch in rest[0]:
                    if not ch.isdigit():
                        break
                    lead += ch
                if lead and 1 <= int(lead) <= 7 and "." not in rest[0]:
                    rest = [lead] + rest[1:]
            return [(" ".join([word] + rest), word, rest)], b""
        buf += data
        out = []
        while b"\n\r" in buf:
            line, buf = buf.split(b"\n\r", 1)
            line = line.decode("utf-8", "replace").strip()
            words = line.split(" ")
            out.append((line, words[0].upper(), words[1:]))
        return out, buf

    while True:
        conn, _ = srv.accept()
        print("CONNECT", flush=True)
        user, pw = (args.login.split(":", 1) + [""])[:2] if args.login else ("", "")
        auth = 2 if not args.login else 1
        buf = b""
        try:
            while True:
                data = conn.recv(2048)
                if not data:
                    break
                if state["stalled"] is not None:
                    # Busy until now with the stalled command: its reply comes first, late.
                    late, state["stalled"] = state["stalled"], None
                    print("LATE", flush=True)
                    send_split(conn, late, [3, len(late) - 1])
                lines, buf = commands_of(data, buf)
                for line, word, rest in lines:
                    print("RECV", line.replace("\n", "\\n"), flush=True)
                    if auth != 2:
                        arg = " ".join(rest)
                        if word == "USER":
                            ok = arg == user
                            auth = 0 if ok else auth
                            reply = text("USER OK" if ok else "INCORRECT USER")
                        elif word == "PASS" and auth == 0:
                            ok = arg == pw
                            auth = 2 if ok else 0
                            reply = text("PASS OK" if ok else "INCORRECT PASSWORD")
                        elif word == "PASS":
                            reply = text("INCORRECT STATE")
                        else:
                            reply = text("PLEASE AUTHENTIFY FIRST")
                        send_split(conn, reply, cuts_for(reply))
                        if args.close_on_refusal and reply == text("INCORRECT PASSWORD"):
                            raise BrokenPipeError  # closes this connection
                        continue
                    reply = reply_for(word, rest, True)
                    if args.wrong_kind and word == args.wrong_kind and not state["wrong_done"]:
                        state["wrong_done"] = True
                        print("WRONG", word, flush=True)
                        reply = status_dict()
                    if args.stall and word == args.stall and not state["stall_done"]:
                        state["stall_done"] = True
                        state["stalled"] = reply
                        print("STALLED", word, flush=True)
                        continue
                    send_split(conn, reply, cuts_for(reply))
        except (ConnectionResetError, BrokenPipeError):
            pass
        state["stalled"] = None  # a late reply goes to a closed connection
        conn.close()
        print("DISCONNECT", flush=True)


if __name__ == "__main__":
    sys.exit(main())
