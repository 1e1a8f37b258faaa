"""quibb-report: one self-contained HTML page that replays a capture of the link (quibb-mini
--capture) screen by screen: a summary, a timeline to scrub, the handset's display rebuilt at
any moment, each key's screens before and after, and the frames decoded as --trace prints
them.

    from quibb.report import build_report
    build_report("talk.pcapng", "report.html")
"""

from .cli import build_report, main  # noqa: F401
