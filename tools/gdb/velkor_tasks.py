# gdb helpers for the simulated kernel (velkor-sim, the scenario tests):
#
#   (gdb) source tools/gdb/velkor_tasks.py
#   (gdb) velkor-tasks             every task: name, priority, state, what it waits on
#   (gdb) velkor-task-bt NAME      the backtrace of a task that is switched out
#
# With the fiber backend every task runs on the CPU thread, so `info threads`
# shows one thread and `bt` only the running context; velkor-task-bt shows
# a switched-out task's stack by loading its saved registers for the time
# of the backtrace (a live process only, not a core file). With the thread
# backend each task is a host thread: `info threads` and `thread N` do it.
import gdb

NS = "sim::rtos::detail::"
STATES = {0: "ready", 1: "blocked", 2: "suspended", 3: "deleted"}


def kernel():
    return gdb.parse_and_eval(NS + "g_kernel").dereference()


def tcb_type():
    return gdb.lookup_type(NS + "Tcb")


def offset_of(type_, field):
    null = gdb.Value(0).cast(type_.pointer())
    return int(null[field].address)


def tcbs_of(lst):
    """The control blocks on a kernel list (linked through state_node)."""
    head = lst["head"].address
    node = lst["head"]["next"]
    off = offset_of(tcb_type(), "state_node")
    guard = 0
    while int(node) != int(head) and int(node) != 0 and guard < 10000:
        yield gdb.Value(int(node) - off).cast(tcb_type().pointer())
        node = node["next"]
        guard += 1


def all_tasks():
    k = kernel()
    seen = []
    n = int(k["ready"].type.sizeof // k["ready"][0].type.sizeof)
    for p in range(n - 1, -1, -1):
        seen.extend(tcbs_of(k["ready"][p]))
    seen.extend(tcbs_of(k["delayed"]))
    seen.extend(tcbs_of(k["forever"]))
    return seen


def name_of(tcb):
    return tcb["name"].string()


class VelkorTasks(gdb.Command):
    """List the simulated kernel's tasks: name, priority, state, wait."""

    def __init__(self):
        super().__init__("velkor-tasks", gdb.COMMAND_USER)

    def invoke(self, arg, from_tty):
        k = kernel()
        current = int(k["current"])
        try:
            owner = int(k["owner"]["_M_b"]["_M_p"])  # std::atomic<Context*> in libstdc++
        except gdb.error:
            owner = -1
        handler = int(k["handler"].address)
        try:
            tick = int(k["tick_count"]["_M_i"])
        except gdb.error:
            tick = -1
        print("tick %d; handler mode %s; CPU held by %s" % (
            tick, "active" if bool(k["in_handler"]) else "idle",
            "handler mode" if owner == handler else
            {0: "nobody", -1: "(unknown)"}.get(owner, "a task")))
        print("%-2s %-24s %4s %-10s %-14s %s" % ("", "name", "prio", "state", "waits on", "wake tick"))
        for t in all_tasks():
            wake = int(t["wake_tick"])
            print("%-2s %-24s %4d %-10s %-14s %s" % (
                "*" if int(t) == current else "", name_of(t), int(t["priority"]),
                STATES.get(int(t["state"]), "?"), str(t["wait_kind"]).split("::")[-1],
                "-" if wake == (1 << 64) - 1 else str(wake)))


class VelkorTaskBt(gdb.Command):
    """Backtrace of a switched-out task (fiber backend): velkor-task-bt NAME"""

    def __init__(self):
        super().__init__("velkor-task-bt", gdb.COMMAND_USER)

    def invoke(self, arg, from_tty):
        name = arg.strip()
        task = next((t for t in all_tasks() if name_of(t) == name), None)
        if task is None:
            raise gdb.GdbError("no task named %r" % name)
        ctx = task["context"]
        sp = int(ctx["fiber_sp"])
        if sp == 0:
            raise gdb.GdbError("%r has no saved stack (thread backend: use `info threads`)" % name)
        if int(task) == int(kernel()["current"]):
            raise gdb.GdbError("%r is running: use bt" % name)
        ptr = gdb.lookup_type("void").pointer()
        word = ptr.sizeof
        # Frame left by sim_fiber_switch: the FPU control word(s), the
        # callee-saved registers, the return address.
        if word == 8:
            regs = ["r15", "r14", "r13", "r12", "rbx", "rbp"]
            names = ("rsp", "rip")
        else:
            regs = ["edi", "esi", "ebx", "ebp"]
            names = ("esp", "eip")
        def load(addr):
            return int(gdb.parse_and_eval("*(%s*)%d" % ("unsigned long long" if word == 8 else "unsigned int", addr)))
        saved = {r: int(gdb.parse_and_eval("$" + r)) for r in regs + list(names)}
        at = sp + (8 if word == 8 else 4)
        values = {}
        for r in regs:
            values[r] = load(at)
            at += word
        values[names[1]] = load(at)
        values[names[0]] = at + word
        try:
            for r, v in values.items():
                gdb.execute("set $%s = %d" % (r, v))
            gdb.execute("bt")
        finally:
            for r, v in saved.items():
                gdb.execute("set $%s = %d" % (r, v))


VelkorTasks()
VelkorTaskBt()
