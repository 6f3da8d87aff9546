"""The environment a background recorder runs in for the end-to-end tests: a private home with its
own XDG folders, the offscreen platform, the C locale and the test pattern as the only device."""
import os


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
