"""Logger tree, console output, encrypted run log and console report formatter."""
import base64
import binascii
import inspect
import io
import logging
import os
import re
import stat
import subprocess
import sys
import textwrap

import pytest
from cryptography.fernet import InvalidToken

from lookup_support import raising_property

import vantrel.core.tools as tools
import vantrel.vlogger as vlogger

SECRET = "0123456789abcdef0123456789abcdef"
LEVELS = {"debug": 10, "info": 20, "userinfo": 25, "warning": 30, "error": 40, "critical": 50}


def run_script(tmp_path, code, home=None, cwd=None, **env_updates):
    """Runs `code` as the script probe.py in a fresh interpreter; mode and home are decided at load."""
    env = dict(os.environ)
    for key in ("VANTREL_DEV_MODE", "VANTREL_ACCEPTANCE_TESTS", "VANTREL_SECRET"):
        env.pop(key, None)
    env["VANTREL_HOME"] = str(home if home is not None else tmp_path / "home")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for key, value in env_updates.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    script = tmp_path / "probe.py"
    script.write_text(textwrap.dedent(code))
    return subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, timeout=60,
                          cwd=cwd)


# --------------------------------------------------------------------------------------------------
# Console and run log per process mode

LOG_EVERY_LEVEL = """
    import vantrel.vlogger as v
    log = v.getLogger("vantrel.probe")
    for name in ("debug", "info", "userinfo", "warning", "error", "critical"):
        getattr(log, name)("record-" + name)
    v.vroot.log(25, "root-user")  # the developer settings drop it on vroot itself
    v.fh.flush()
    print("RUNLOG")
    with open(v.local_file_path) as f:
        for text in v.log_decryptor(b"SECRET", f):
            print(text)
""".replace("SECRET", SECRET)

PRODUCTION = {"debug": False, "info": True, "userinfo": True, "warning": False, "error": True, "critical": False}
DEVELOPER = {"debug": True, "info": True, "userinfo": False, "warning": True, "error": True, "critical": True}

MODES = [
    pytest.param({}, PRODUCTION, id="production"),
    pytest.param({"VANTREL_DEV_MODE": "1"}, DEVELOPER, id="developer"),
    pytest.param({"VANTREL_ACCEPTANCE_TESTS": "1"}, DEVELOPER, id="acceptance-tests"),
    pytest.param({"VANTREL_DEV_MODE": "1", "VANTREL_ACCEPTANCE_TESTS": "1"}, DEVELOPER, id="both"),
]


@pytest.mark.parametrize("mode_env, shown", MODES)
def test_console_shows_levels_of_its_mode_and_run_log_gets_all(tmp_path, mode_env, shown):
    res = run_script(tmp_path, LOG_EVERY_LEVEL, VANTREL_SECRET=SECRET, **mode_env)
    assert res.returncode == 0, res.stderr
    console, runlog = res.stdout.split("RUNLOG\n")
    for name, visible in shown.items():
        assert (f"record-{name}" in console) == visible, (name, console)
    assert ("root-user" in console) == ("root-user" in runlog) == (shown is PRODUCTION)
    logged = [line for line in runlog.splitlines() if "root-user" not in line]
    assert [re.search(r"record-(\w+)", line).group(1) for line in logged] == list(LEVELS)
    # The run log always has the detailed format, and the user level is named "INFO".
    user_line = next(line for line in logged if "record-userinfo" in line)
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - INFO: record-userinfo \[probe\.py:5\]", user_line)


def test_production_console_line_format(tmp_path):
    res = run_script(tmp_path, """
        import vantrel.vlogger as v
        v.getLogger("vantrel.p").userinfo("x")
        v.getLogger("vantrel.p").info("%d%%", 5)
    """)
    assert res.returncode == 0, res.stderr
    first, second = res.stdout.splitlines()
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - INFO: x", first)
    assert second.endswith(" - INFO: 5%")


def test_developer_console_line_points_at_caller(tmp_path):
    res = run_script(tmp_path, """
        import vantrel.vlogger as v
        v.getLogger("vantrel.p").debug("here")
    """, VANTREL_DEV_MODE="1")
    assert res.returncode == 0, res.stderr
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - DEBUG: here \[probe\.py:3\]\n", res.stdout)


def test_console_keeps_the_stream_of_load_time(tmp_path):
    res = run_script(tmp_path, """
        import io, sys
        import vantrel.vlogger as v
        real, sys.stdout = sys.stdout, io.StringIO()
        v.getLogger("vantrel.p").info("to-real-stdout")
        captured, sys.stdout = sys.stdout.getvalue(), real
        print("captured=%r" % captured)
    """)
    assert "to-real-stdout" in res.stdout
    assert "captured=''" in res.stdout


# --------------------------------------------------------------------------------------------------
# Home and log directories, job id, secret

@pytest.mark.parametrize("value, expected", [
    pytest.param("{tmp}/h", "{tmp}/h/logs", id="plain"),
    pytest.param("{tmp}/h/", "{tmp}/h//logs", id="trailing-slash"),
    pytest.param("", "{tmp}/user/.vantrel/logs", id="empty-is-unset"),
    pytest.param(None, "{tmp}/user/.vantrel/logs", id="unset"),
])
def test_logs_home_from_environment(tmp_path, value, expected):
    home = None if value is None else value.format(tmp=tmp_path)
    env = {"HOME": str(tmp_path / "user")}
    if home is None:
        env["VANTREL_HOME"] = None
    res = run_script(tmp_path, """
        import vantrel.vlogger as v
        print(v.LOGS_HOME)
    """, home=home if home is not None else "", **env)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == expected.format(tmp=tmp_path)
    assert os.path.isdir(res.stdout.strip())


def test_directories_are_private_and_existing_ones_accepted(tmp_path):
    home = tmp_path / "home"
    res = run_script(tmp_path, "import vantrel.vlogger", home=home)
    assert res.returncode == 0, res.stderr
    for d in (home, home / "logs"):
        assert stat.S_IMODE(os.stat(d).st_mode) == 0o700
    os.chmod(home / "logs", 0o750)
    res = run_script(tmp_path, "import vantrel.vlogger; print('ok')", home=home)
    assert res.stdout == "ok\n" and res.returncode == 0
    assert stat.S_IMODE(os.stat(home / "logs").st_mode) == 0o750
    assert len(os.listdir(home / "logs")) == 2


def test_unusable_home_ends_process_with_message(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / "logs").write_text("in the way")
    res = run_script(tmp_path, "import vantrel.vlogger", home=home)
    assert res.returncode == 1
    assert res.stdout.startswith("Error writing to vantrel home directory [Errno 17] File exists")


@pytest.mark.parametrize("value, expected", [
    pytest.param("rel/home", "{tmp}/rel/home", id="relative"),
    pytest.param("./h/../home", "{tmp}/home", id="dotted-relative"),
    pytest.param("~/vh", "{tmp}/user/vh", id="tilde"),
])
def test_home_is_made_absolute_at_load(tmp_path, value, expected):
    res = run_script(tmp_path, """
        import os
        import vantrel.vlogger as v
        import vantrel.vcache as c
        os.chdir("/")
        v.getLogger("vantrel.p").info("after chdir")
        print(v.VANTREL_HOME, v.LOGS_HOME, c.CHECKPOINTS_HOME, os.path.getsize(v.local_file_path) > 0)
    """, home=value, cwd=tmp_path, HOME=str(tmp_path / "user"))
    assert res.returncode == 0, res.stderr
    home = expected.format(tmp=tmp_path)
    assert res.stdout.splitlines()[-1].split() == [home, home + "/logs", home + "/checkpoints", "True"]


def _loose_home(home):
    home.mkdir()
    os.chmod(home, 0o777)
    return home, "group or others can write it (mode 0777); run `chmod 700 {}`".format(home)


def _home_of_another_user(home):
    home.mkdir(mode=0o700)
    os.chown(home, 54321, -1)
    return home, "it is owned by uid 54321, not by the current user (uid 0); set VANTREL_HOME to a directory of " \
                 "your own"


def _world_writable_secret(home):
    home.mkdir(mode=0o700)
    (home / "secret").write_text(SECRET + "\n")
    os.chmod(home / "secret", 0o666)
    return home / "secret", "group or others can write it (mode 0666); run `chmod 600 {}`".format(home / "secret")


def _world_readable_secret(home):
    home.mkdir(mode=0o700)
    (home / "secret").write_text(SECRET + "\n")
    os.chmod(home / "secret", 0o644)
    return home / "secret", "group or others can read it (mode 0644); run `chmod 600 {}`".format(home / "secret")


def _private_home_with_secret(home):
    home.mkdir(mode=0o700)
    (home / "secret").write_text(SECRET + "\n")
    os.chmod(home / "secret", 0o600)


def _loose_logs(home):
    _private_home_with_secret(home)
    (home / "logs").mkdir()
    os.chmod(home / "logs", 0o777)
    return home / "logs", "group or others can write it (mode 0777); run `chmod 700 {}`".format(home / "logs")


def _logs_of_another_user(home):
    _private_home_with_secret(home)
    (home / "logs").mkdir(mode=0o700)
    os.chown(home / "logs", 54321, -1)
    return home / "logs", "it is owned by uid 54321, not by the current user (uid 0); remove it and it is made " \
                          "again, private, at the next start"


def _secret_of_another_user(home):
    home.mkdir(mode=0o700)
    (home / "secret").write_text(SECRET + "\n")
    os.chmod(home / "secret", 0o600)
    os.chown(home / "secret", 54321, -1)
    return home / "secret", "it is owned by uid 54321, not by the current user (uid 0); remove it and a new " \
                            "secret is made at the next start"


REFUSED_AS = {"home": "vantrel home directory", "secret": "secret file", "logs": "vantrel log directory"}

# What the importer gets, whichever module brings the logging in.
IMPORT_AND_SHOW_THE_ERROR = """
    import sys
    try:
        import {module}
    except BaseException as error:
        print(type(error).__name__, error, sep=": ")
        sys.exit(3)
"""


@pytest.mark.parametrize("module", ["vantrel.vlogger", "vantrel.core.loop.checkpoint"])
@pytest.mark.parametrize("plant", [_loose_home, _home_of_another_user, _world_writable_secret, _world_readable_secret,
                                   _secret_of_another_user, _loose_logs, _logs_of_another_user],
                         ids=["home-0777", "home-of-another-user", "secret-0666", "secret-0644",
                              "secret-of-another-user", "logs-0777", "logs-of-another-user"])
def test_load_refuses_a_home_or_secret_that_others_can_change(tmp_path, plant, module):
    if os.geteuid() != 0 and "another_user" in plant.__name__:
        pytest.skip("giving a file away needs root")
    home = tmp_path / "home"
    path, reason = plant(home)
    before = sorted(os.listdir(home))
    res = run_script(tmp_path, IMPORT_AND_SHOW_THE_ERROR.format(module=module), home=home)
    assert res.returncode == 3, res.stderr
    assert res.stdout.startswith(f"PermissionError: Refusing the {REFUSED_AS[path.name]} {path}: {reason}")
    assert sorted(os.listdir(home)) == before  # no log directory, no secret
    assert not (home / "logs").exists() or os.listdir(home / "logs") == []  # no run log


def test_run_log_is_private_whatever_the_umask(tmp_path):
    res = run_script(tmp_path, """
        import os, stat
        os.umask(0)
        import vantrel.vlogger as v
        print(oct(stat.S_IMODE(os.stat(v.local_file_path).st_mode)))
    """)
    assert res.stdout == "0o600\n", res.stderr


def test_job_id_is_eight_upper_hex_digits_and_names_the_run_log():
    assert re.fullmatch(r"[0-9A-F]{8}", vlogger.JOB_ID)
    assert vlogger.local_file_path == f"{vlogger.LOGS_HOME}/{vlogger.JOB_ID}-{vlogger.today}.elog"
    assert re.fullmatch(r"\d{4}-\d\d-\d\d", vlogger.today)
    assert vlogger.fh.baseFilename == vlogger.local_file_path and vlogger.fh.mode == "a"


def test_generated_secret_is_private_reused_and_reads_the_run_log(tmp_path):
    home = tmp_path / "home"
    probe = """
        import vantrel.vlogger as v
        v.getLogger("vantrel.p").debug("secret-probe")
        print(v.local_file_path)
    """
    first = run_script(tmp_path, probe, home=home)
    assert first.returncode == 0, first.stderr
    secret_file = home / "secret"
    secret = secret_file.read_text().strip()
    assert re.fullmatch(r"[0-9a-f]{32}", secret)
    assert stat.S_IMODE(os.stat(secret_file).st_mode) == 0o600
    second = run_script(tmp_path, probe, home=home)
    assert secret_file.read_text().strip() == secret
    for res in (first, second):
        with open(res.stdout.strip()) as f:
            assert [t.split(": ", 1)[1].split(" [")[0] for t in vlogger.log_decryptor(secret.encode(), f)] \
                == ["secret-probe"]


@pytest.mark.parametrize("value", [
    pytest.param("0123456789ABCDEF0123456789ABCDEF", id="upper-case"),
    pytest.param("0123456789abcdef", id="too-short"),
    pytest.param("0123456789abcdef0123456789abcdeg", id="not-hex"),
])
def test_malformed_secret_is_refused_at_load(tmp_path, value):
    res = run_script(tmp_path, "import vantrel.vlogger", VANTREL_SECRET=value)
    assert res.returncode != 0
    assert "ValueError: VANTREL_SECRET must be 32 lower-case hexadecimal characters" in res.stderr
    assert value not in res.stderr


# --------------------------------------------------------------------------------------------------
# Tree and levels (in this process, production settings)

@pytest.mark.parametrize("name", [pytest.param(None, id="none"), pytest.param("", id="empty"),
                                  pytest.param("root", id="root")])
def test_root_lookups_return_vroot(name):
    assert vlogger.getLogger(name) is vlogger.vroot
    assert vlogger.getLogger() is vlogger.vroot
    assert not hasattr(vlogger.vroot, "userinfo")
    assert vlogger.vroot is not logging.getLogger()
    assert isinstance(vlogger.vroot, logging.RootLogger)


def test_named_loggers_form_a_private_tree():
    a = vlogger.getLogger("vantrel.tree_a")
    assert vlogger.getLogger("vantrel.tree_a") is a
    assert isinstance(a, vlogger.VLogger) and isinstance(a, logging.Logger)
    assert a.parent is vlogger.vroot
    deep = vlogger.getLogger("vantrel.tree_b.x.y")
    mid = vlogger.getLogger("vantrel.tree_b.x")
    assert deep.parent is mid and mid.parent is vlogger.vroot
    assert "vantrel.tree_a" not in logging.Logger.manager.loggerDict
    with pytest.raises(TypeError):
        vlogger.getLogger(5)
    assert vlogger.getLogger.__doc__ == ("Return a logger with the specified name, creating it if necessary. "
                                         "If no name is specified, return the root logger.")


def test_host_root_setup_does_not_reach_the_tree(capsys):
    seen = []
    handler = logging.Handler()
    handler.emit = seen.append
    logging.getLogger().addHandler(handler)
    try:
        logging.getLogger("app").error("from-app")
        vlogger.getLogger("vantrel.isolated").error("from-product")
    finally:
        logging.getLogger().removeHandler(handler)
    assert [r.getMessage() for r in seen] == ["from-app"]


@pytest.fixture
def vroot_level():
    old = vlogger.vroot.level
    yield
    vlogger.vroot.setLevel(old)


def test_vroot_level_change_reaches_loggers_that_logged_before(vroot_level):
    log = vlogger.getLogger("vantrel.cached")
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    log.addHandler(handler)
    try:
        log.debug("before")
        assert log.isEnabledFor(logging.DEBUG)
        vlogger.vroot.setLevel(logging.ERROR)
        log.debug("after")
        log.userinfo("after")
        assert not log.isEnabledFor(logging.DEBUG)
        vlogger.vroot.setLevel(logging.DEBUG)
        log.debug("again")
    finally:
        log.removeHandler(handler)
    assert [r.getMessage() for r in records] == ["before", "again"]


def test_userinfo_passes_arguments_and_options():
    log = vlogger.getLogger("vantrel.userinfo")
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    log.addHandler(handler)
    try:
        try:
            raise KeyError("k")
        except KeyError:
            log.userinfo("%s of %d", "step", 3, exc_info=True)
    finally:
        log.removeHandler(handler)
    (rec,) = records
    assert (rec.levelno, rec.levelname, rec.getMessage()) == (25, "INFO", "step of 3")
    assert rec.exc_info[0] is KeyError
    assert rec.filename == "test_vlogger.py"


def test_level_name_table():
    assert vlogger.USERINFO_LEVEL == 25 and vlogger.USERINFO_NAME == "INFO"
    assert logging.getLevelName(25) == "INFO" and logging.getLevelName(20) == "INFO"
    assert logging.getLevelName("INFO") == 25


@pytest.mark.parametrize("level, levelno, kept", [
    pytest.param(None, 30, True, id="none-keeps-all"),
    pytest.param(30, 30, False, id="drops-its-level"),
    pytest.param(30, 31, True, id="keeps-neighbour"),
    pytest.param(25, 20, True, id="user-level-vs-info"),
])
def test_exclude(level, levelno, kept):
    record = logging.LogRecord("n", levelno, "f.py", 1, "m", (), None)
    assert vlogger.Exclude(level).filter(record) is kept


def test_production_settings():
    assert vlogger.consol_level == logging.INFO
    assert [f._level for f in vlogger.consol_filters] == [30, 50]
    assert vlogger.console_handler.filters == vlogger.consol_filters
    assert vlogger.vroot.handlers == [vlogger.console_handler, vlogger.fh]
    assert vlogger.vroot.filters == [] and vlogger.vroot.level == logging.DEBUG
    assert vlogger.console_handler.formatter is vlogger._log_formatter
    assert vlogger._log_formatter._fmt == "%(asctime)s - %(levelname)-s: %(message)s"


# --------------------------------------------------------------------------------------------------
# Run log

def make_record(msg, args=(), level=logging.INFO, exc_info=None):
    return logging.LogRecord("vantrel.t", level, "/src/mod.cpp", 7, msg, args, exc_info)


def runlog_lines(records, key=SECRET.encode(), fmt=None):
    formatter = vlogger.EncryptedLogFormatter(key, fmt, "%Y-%m-%d %H:%M:%S")
    return [formatter.format(r) + "\n" for r in records]


def test_formatter_keeps_one_fernet_until_its_key_changes(monkeypatch):
    from cryptography import fernet
    built = []
    real = fernet.Fernet
    monkeypatch.setattr(fernet, "Fernet", lambda key: built.append(key) or real(key))
    formatter = vlogger.EncryptedLogFormatter(SECRET.encode(), "%(message)s")
    lines = [formatter.format(make_record("r%d", (i,), logging.DEBUG)) + "\n" for i in range(3)]
    assert len(built) == 1
    other = vlogger.EncryptedLogFormatter(("f" * 32).encode(), "%(message)s")
    formatter._key = other._key
    lines.append(formatter.format(make_record("moved", (), logging.DEBUG)) + "\n")
    assert len(built) == 2  # built again for the new key
    monkeypatch.undo()  # the decryptor may use the class's own helpers
    assert list(vlogger.log_decryptor(SECRET.encode(), lines[:3])) == ["r0", "r1", "r2"]
    assert list(vlogger.log_decryptor(("f" * 32).encode(), lines[3:])) == ["moved"]


def test_a_stream_whose_name_cannot_be_looked_up(failed_lookup):
    """An ordinary error makes it a stream without a name; a Ctrl-C stops the reading."""
    failure, raised = failed_lookup

    class Lines(list):
        name = raising_property(failure)

    formatter = vlogger.EncryptedLogFormatter(SECRET.encode(), "%(message)s")
    stream = Lines([formatter.format(make_record("r%d", (i,), logging.DEBUG)) + "\n" for i in range(2)])
    if raised is not None:
        with pytest.raises(raised):
            list(vlogger.log_decryptor(SECRET.encode(), stream))
        return
    assert list(vlogger.log_decryptor(SECRET.encode(), stream)) == ["r0", "r1"]


def test_record_with_traceback_is_one_line_and_decrypts_back():
    try:
        raise ValueError("bad value")
    except ValueError:
        rec = make_record("failed %s", ("here",), logging.ERROR, sys.exc_info())
    (line,) = runlog_lines([rec], fmt="%(levelname)s: %(message)s [%(filename)s:%(lineno)d]")
    assert line.count("\n") == 1 and line.isascii()
    (text,) = vlogger.log_decryptor(SECRET.encode(), [line])
    first, *rest = text.splitlines()
    assert first == "ERROR: failed here [mod.cpp:7]"
    assert rest[0] == "Traceback (most recent call last):" and rest[-1] == "ValueError: bad value"


def test_equal_records_give_different_lines_and_equal_texts():
    lines = runlog_lines([make_record("same"), make_record("same")],
                         fmt="%(asctime)s - %(levelname)-s: %(message)s [%(filename)s:%(lineno)d]")
    assert lines[0] != lines[1]
    texts = list(vlogger.log_decryptor(SECRET.encode(), lines))
    assert texts[0] == texts[1] and texts[0].endswith("INFO: same [mod.cpp:7]")


@pytest.mark.parametrize("size, length", [(0, 136), (15, 136), (16, 160), (31, 160), (45, 188)])
def test_line_length_follows_plaintext_size(size, length):
    (line,) = runlog_lines([make_record("x" * size)], fmt="%(message)s")
    assert len(line) - 1 == length


def test_blank_lines_and_crlf_are_tolerated():
    a, b = runlog_lines([make_record("a"), make_record("b")], fmt="%(message)s")
    stream = ["\n", a.replace("\n", "\r\n"), "   \n", "\t\n", b, "\n"]
    assert list(vlogger.log_decryptor(SECRET.encode(), stream)) == ["a", "b"]
    assert list(vlogger.log_decryptor(SECRET.encode(), ["\n", "  \n"])) == []


def test_decryptor_is_lazy_and_stops_at_first_bad_line():
    good, other = runlog_lines([make_record("ok")], fmt="%(message)s") + \
        runlog_lines([make_record("foreign")], key=b"f" * 32, fmt="%(message)s")
    gen = vlogger.log_decryptor(SECRET.encode(), iter([good, other, good]))
    assert next(gen) == "ok"
    with pytest.raises(InvalidToken) as failed:
        next(gen)
    assert type(failed.value) is InvalidToken
    assert list(gen) == []


def test_decryptor_is_a_generator_that_starts_at_the_first_value():
    def unread():
        raise AssertionError("the stream was read before a value was asked for")
        yield  # pragma: no cover

    gen = vlogger.log_decryptor("key as text", unread())  # neither the key nor the stream is touched yet
    assert inspect.isgenerator(gen)
    gen.close()
    assert list(gen) == []
    line, = runlog_lines([make_record("ok")], fmt="%(message)s")
    gen = vlogger.log_decryptor(SECRET.encode(), [line, line])
    assert next(gen) == "ok"
    gen.close()
    assert list(gen) == []


def test_decrypt_log_to_file(tmp_path):
    try:
        raise RuntimeError("multi")
    except RuntimeError:
        exc = sys.exc_info()
    src = tmp_path / "run.elog"
    src.write_text("".join(runlog_lines([make_record("one"), make_record("two", exc_info=exc)],
                                        fmt="%(message)s")))
    out = tmp_path / "run.txt"
    out.write_text("old content\n")
    vlogger.decrypt_log_to_file(SECRET, str(src), str(out))
    text = out.read_text()
    assert text.startswith("one\ntwo\nTraceback") and text.endswith("RuntimeError: multi\n")
    with pytest.raises(AttributeError):
        vlogger.decrypt_log_to_file(SECRET.encode(), str(src), str(out))
    with pytest.raises(FileNotFoundError):
        vlogger.decrypt_log_to_file(SECRET, str(tmp_path / "missing"), str(tmp_path / "never"))
    assert not (tmp_path / "never").exists()


def test_run_log_key_is_derived_from_the_whole_secret():
    from cryptography.fernet import Fernet
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF

    (line,) = runlog_lines([make_record("derived")], fmt="%(message)s")
    token = base64.b64decode(line)
    derived = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"vantrel run log").derive(SECRET.encode())
    assert Fernet(base64.urlsafe_b64encode(derived)).decrypt(token) == b"derived"
    # the secret's own ASCII halves are no longer the signing and encryption keys
    with pytest.raises(InvalidToken):
        Fernet(base64.urlsafe_b64encode(SECRET.encode())).decrypt(token)


def _wrong_key(path):
    path.write_text("".join(runlog_lines([make_record("x")], key=b"f" * 32)))


def _text_not_a_token(path):
    path.write_text("this is not a run log\n")  # lenient base64 reads 12 bytes out of it


def _malformed_base64(path):
    path.write_text("abc\n")


def _base64_but_no_token(path):
    path.write_text(base64.b64encode(b"plain words, no token").decode() + "\n")


def _truncated_line(path):
    (line,) = runlog_lines([make_record("x" * 100)])
    path.write_text(line[: len(line) // 8 * 4] + "\n")  # whole base64 quads: decodes, then fails authentication


def _binary_file(path):
    path.write_bytes(b"\x89PNG\r\n\x1a\n\x00\x00\xff\xfe\n")


def _plaintext_not_utf8(path):
    from cryptography.fernet import Fernet

    token = Fernet(vlogger.EncryptedLogFormatter(SECRET.encode())._key).encrypt(b"\xff\xfe not utf-8")
    path.write_text(base64.b64encode(token).decode() + "\n")


# how the bad line is made, and the error it raises: the decoding and authentication errors as they come, or
# (None) the reader's own ValueError for a line it cannot read as text
UNREADABLE_LOGS = [
    pytest.param(_wrong_key, InvalidToken, id="wrong-key"),
    pytest.param(_text_not_a_token, InvalidToken, id="text-not-a-token"),
    pytest.param(_malformed_base64, binascii.Error, id="malformed-base64"),
    pytest.param(_base64_but_no_token, InvalidToken, id="base64-but-no-token"),
    pytest.param(_truncated_line, InvalidToken, id="truncated-line"),
    pytest.param(_binary_file, None, id="binary-file"),
    pytest.param(_plaintext_not_utf8, None, id="plaintext-not-utf8"),
]


def _raises(error, own_message):
    """The check for a bad line's error: `error` itself, or the reader's ValueError with `own_message`."""
    if error is None:
        return pytest.raises(ValueError, match=own_message)
    return pytest.raises(error)


@pytest.mark.parametrize("make, error", UNREADABLE_LOGS)
def test_unreadable_run_log_fails_at_its_first_line_and_writes_nothing(tmp_path, make, error):
    src, out = tmp_path / "run.elog", tmp_path / "run.txt"
    make(src)
    out.write_text("old content\n")
    own = f"^wrong key, or not a run log: {re.escape(str(src))}$"
    with _raises(error, own) as failed:
        vlogger.decrypt_log_to_file(SECRET, str(src), str(out))
    assert type(failed.value) is (error or ValueError)
    assert out.read_text() == "old content\n"
    assert sorted(os.listdir(tmp_path)) == ["run.elog", "run.txt"]
    with open(src) as f, _raises(error, own) as failed:
        list(vlogger.log_decryptor(SECRET.encode(), f))
    assert type(failed.value) is (error or ValueError)


@pytest.mark.parametrize("make, error", UNREADABLE_LOGS)
def test_a_damaged_line_after_records_keeps_the_records(tmp_path, make, error):
    src, out = tmp_path / "run.elog", tmp_path / "run.txt"
    good = runlog_lines([make_record("first"), make_record("second")], fmt="%(message)s")
    make(src)
    src.write_text("".join(good) + "\n" + src.read_text(errors="surrogateescape"), errors="surrogateescape")
    out.write_text("old content\n")
    damaged = f"^damaged run log: {re.escape(str(src))}, line 4 cannot be read, after 2 records"
    with _raises(error, f"{damaged}; the 2 records before it are written to {re.escape(str(out))}$") as failed:
        vlogger.decrypt_log_to_file(SECRET, str(src), str(out))
    assert type(failed.value) is (error or ValueError)
    assert out.read_text() == "first\nsecond\n"
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o600
    assert sorted(os.listdir(tmp_path)) == ["run.elog", "run.txt"]
    with open(src, errors="surrogateescape") as f:  # a strict decoder fails on the whole block holding junk
        gen = vlogger.log_decryptor(SECRET.encode(), f)
        assert [next(gen), next(gen)] == ["first", "second"]
        with _raises(error, f"{damaged}$"):
            next(gen)


def test_a_run_log_cut_short_is_decrypted_up_to_its_last_whole_record(tmp_path):
    src, out = tmp_path / "run.elog", tmp_path / "run.txt"
    src.write_text("".join(runlog_lines([make_record("record %d", (i,)) for i in range(147)], fmt="%(message)s")))
    with open(src, "r+b") as f:
        f.truncate(os.path.getsize(src) - 40)
    with pytest.raises(binascii.Error):  # the last line is no whole base64 any more
        vlogger.decrypt_log_to_file(SECRET, src, out)
    assert out.read_text() == "".join("record %d\n" % i for i in range(146))


def _fifo(path):
    os.mkfifo(path, 0o600)  # with no writer, opening it for reading would block


NOT_REGULAR_LOGS = [
    pytest.param(_fifo, "a FIFO", id="fifo"),
    pytest.param(lambda path: path.mkdir(), "a directory", id="directory"),
    pytest.param(lambda path: os.symlink("/dev/zero", path), "a character device", id="dev-zero"),
]


@pytest.mark.parametrize("make, kind", NOT_REGULAR_LOGS)
def test_decrypting_refuses_anything_but_a_regular_file(tmp_path, no_hang, make, kind):
    src, out = tmp_path / "run.elog", tmp_path / "run.txt"
    make(src)
    with pytest.raises(ValueError, match=f"^Not a regular file: {re.escape(str(src))} \\({kind}\\)$"):
        vlogger.decrypt_log_to_file(SECRET, str(src), str(out))
    assert sorted(os.listdir(tmp_path)) == ["run.elog"]


def test_decryptor_reads_a_stream_one_bounded_line_at_a_time(no_hang):
    good = runlog_lines([make_record("first")], fmt="%(message)s")[0]
    endless = io.StringIO(good + "A" * (1 << 24) + "\n")
    gen = vlogger.log_decryptor(SECRET.encode(), endless)
    assert next(gen) == "first"
    with pytest.raises(ValueError, match="^damaged run log: the given stream, line 2 cannot be read, after 1 record "
                                         "\\(a line longer than 16777216 characters\\)$"):
        next(gen)
    with open("/dev/zero") as zeros, pytest.raises(ValueError, match="^wrong key, or not a run log: /dev/zero"):
        next(vlogger.log_decryptor(SECRET.encode(), zeros))


def test_decrypted_copy_appears_whole_and_private(tmp_path):
    src, out = tmp_path / "run.elog", tmp_path / "run.txt"
    src.write_text("".join(runlog_lines([make_record("one"), make_record("two")], fmt="%(message)s")))
    old_umask = os.umask(0)
    try:
        vlogger.decrypt_log_to_file(SECRET, str(src), str(out))
    finally:
        os.umask(old_umask)
    assert out.read_text() == "one\ntwo\n"
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o600
    assert sorted(os.listdir(tmp_path)) == ["run.elog", "run.txt"]


def test_key_material_must_be_bytes_where_bytes_are_expected():
    with pytest.raises(TypeError):
        vlogger.EncryptedLogFormatter(SECRET)
    with pytest.raises(TypeError):
        list(vlogger.log_decryptor(SECRET, ["abc\n"]))
    formatter = vlogger.EncryptedLogFormatter(SECRET.encode())
    assert len(formatter._key) == 44 and base64.urlsafe_b64decode(formatter._key) != SECRET.encode()


# --------------------------------------------------------------------------------------------------
# Console report formatter

FMT = vlogger.console_out_formatter
RULE = "+" + "-" * 84 + "+"


def test_rules():
    assert FMT.line_length == 84 and FMT.get_line() == RULE
    assert vlogger.ConsoleOutFormatter(0).get_line() == "++"


def test_header_frame(monkeypatch):
    monkeypatch.setattr(tools, "get_version", lambda dist: "1.2.3" if dist == "vantrel-engine" else "?")
    text = FMT.make_header()
    empty, top, row, bottom, end = text.split("\n")
    assert (empty, top, bottom, end) == ("", RULE, RULE, "")
    assert len(row) == 86
    assert re.fullmatch(r"\| Vantrel 1\.2\.3 +\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \|", row)
    monkeypatch.setattr(tools, "get_version", lambda dist: "v" * 40)
    assert len(FMT.make_header().split("\n")[2]) == 86 + 8


@pytest.mark.parametrize("target, shown", [
    pytest.param(75.3, "75.30 accuracy", id="above-one"),
    pytest.param(-1.5, "-1.50 accuracy", id="negative"),
    pytest.param(0.7534, "0.753 accuracy", id="fraction"),
    pytest.param(1.0, "1 accuracy", id="one"),
    pytest.param(0.0, "0 accuracy", id="zero"),
    pytest.param(0.0000123, "1.23e-05 accuracy", id="tiny"),
    pytest.param(75, "75 accuracy", id="integer"),
])
def test_design_space_table_target(target, shown):
    text = FMT.make_design_space_table(12, 3725.6, target, "accuracy")
    lines = text.split("\n")
    assert lines[0] == "" and lines[1::2] == [RULE] * 4 and text.endswith(RULE)
    assert lines[2] == "|" + "Target".rjust(40) + " | " + shown.rjust(40) + " |"
    assert lines[4] == "|" + "At most steps".rjust(40) + " | " + "12".rjust(40) + " |"
    assert lines[6].endswith(" | " + "1:02:06 (d, hh:mm:ss)".rjust(40) + " |")
    assert all(len(line) == 86 for line in lines[1:])


def test_design_space_table_integer_time_is_plain():
    assert FMT.make_design_space_table(3, 3725, 0.5, "acc").split("\n")[6].endswith(" " * 36 + "3725 |")


@pytest.mark.parametrize("seconds, text", [
    pytest.param(0.4, "0:00:00", id="rounds-down"),
    pytest.param(0.5, "0:00:00", id="half-to-even-0"),
    pytest.param(2.5, "0:00:02", id="half-to-even-2"),
    pytest.param(3.5, "0:00:04", id="half-to-even-4"),
    pytest.param(3725, "1:02:05", id="integer"),
    pytest.param(86400 + 3661.2, "1 day, 1:01:01", id="one-day-plus"),
    pytest.param(86400, "1 day, 0:00:00", id="one-day"),
    pytest.param(2 * 86400, "2 days, 0:00:00", id="two-days"),
    pytest.param(-5, "-1 day, 23:59:55", id="negative"),
])
def test_format_time_float_seconds(seconds, text):
    assert vlogger.ConsoleOutFormatter.format_time_float_seconds(seconds) == text + " (d, hh:mm:ss)"


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), 1e30], ids=["nan", "inf", "huge"])
def test_format_time_refuses_non_finite(bad):
    with pytest.raises((ValueError, OverflowError)):
        FMT.format_time_float_seconds(bad)


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda: vlogger.ConsoleOutFormatter(84.0), r"ConsoleOutFormatter\(\) argument 'line_length' must be an "
                 r"integer, not float", id="float-width"),
    pytest.param(lambda: vlogger.ConsoleOutFormatter("84"), r"ConsoleOutFormatter\(\) argument 'line_length' must be an "
                 r"integer, not str", id="text-width"),
    pytest.param(lambda: FMT.format_time_float_seconds("5"), r"format_time_float_seconds\(\) argument 'time' must be a "
                 r"real number, not str", id="text-time"),
    pytest.param(lambda: FMT.format_time_float_seconds(None), r"format_time_float_seconds\(\) argument 'time' must be "
                 r"a real number, not NoneType", id="none-time"),
])
def test_report_formatter_names_the_bad_argument(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_report_formatter_width_set_later_is_checked_when_used():
    formatter = vlogger.ConsoleOutFormatter(4)
    formatter.line_length = 4.5
    with pytest.raises(TypeError, match=r"argument 'line_length' must be an integer, not float"):
        formatter.get_line()
    np = pytest.importorskip("numpy")
    assert vlogger.ConsoleOutFormatter(np.int64(2)).get_line() == "+--+"


class Split:
    def __init__(self, size):
        self.dataset_size = size


def test_data_split_lines():
    lines = FMT.make_data_splits_strings({"train": Split(500.9), "VAL": Split(20), "test": Split(7)})
    assert lines == ["Test dataset size: 7 instances", "Train dataset size: 500 instances",
                     "Val dataset size: 20 instances"]
    assert FMT.make_data_splits_strings({}) == []
    with pytest.raises(TypeError):
        FMT.make_data_splits_strings({"train": Split(None)})


@pytest.mark.parametrize("argv, text", [
    pytest.param(["prog"], "Args: ", id="none"),
    pytest.param(["prog", "--a", "1"], "Args: --a, 1", id="two"),
])
def test_program_args(monkeypatch, argv, text):
    monkeypatch.setattr(sys, "argv", argv)
    assert vlogger.ConsoleOutFormatter.get_program_args() == text


def test_classes_can_be_subclassed_in_python():
    class Wide(vlogger.ConsoleOutFormatter):
        def get_line(self):
            return "=" * 4

    assert Wide(10).make_design_space_table(1, 1, 1, "m").split("\n")[1] == "===="

    class Odd(vlogger.Exclude):
        def filter(self, record):
            return record.levelno % 2 == 1

    assert Odd(None).filter(make_record("x", level=21))
