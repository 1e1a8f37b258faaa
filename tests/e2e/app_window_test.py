"""The window appears titled and sized by the scale factor; a close request ends with status 0."""

import sys

import harness

harness.need_tools()
binary = sys.argv[1]
check = harness.Check()

for args, size in (([], (224, 572)), (["-d", "1.1"], (246, 629)), (["-d", "1.5"], (336, 858)),
                   (["/d", "0.75"], (168, 429))):
    x = harness.XServer()
    sim = harness.Simulator(binary, x, args=args).start()
    try:
        window = sim.wait_window()
        geometry = sim.wait_geometry(window, lambda g: (g[2], g[3]) == size) or sim.geometry(window)
        check.equal((geometry[2], geometry[3]), size, "window size for %s" % args)
        # Centred on the 1280 x 1024 screen (pushed up into it when taller).
        check.equal(geometry[0], (1280 - size[0]) // 2, "left edge for %s" % args)
        x.close_request(window)
        check.equal(sim.wait(5), 0, "exit status after a close request for %s" % args)
    finally:
        sim.stop()
        x.stop()

check.finish()
