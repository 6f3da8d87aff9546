"""The environment a background recorder runs in for the end-to-end tests: a private home with its
own XDG folders, the offscreen platform, the C locale and the test pattern as the only device;
how such a recorder is ended and what it logged is read."""
import os
import signal
import subprocess


def recorder_environment(home):
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "QT_QPA_PLATFORM": "offscreen",
        "LC_ALL": "C.UTF-8",
        "LUMAPHORE_DEVICES": "test-pattern",
    })
    return env


def without_avahi(env):
    """No Avahi daemon may be reached from here: mDNS would leave the machine."""
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/lumaphore-test-bus"
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)


def stop_recorder(process):
    """Ends a background recorder as the system does (SIGTERM), killing it only when it has not
    ended 30 s later."""
    if process and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def recorder_log_text(env):
    """Every log file the recorder run with env wrote, in name order, as one text."""
    text = ""
    for root, _, files in os.walk(env["XDG_STATE_HOME"]):
        for name in sorted(files):
            if name.endswith(".log"):
                with open(os.path.join(root, name), "rb") as f:
                    text += f.read().decode("utf-8", "replace")
    return text
