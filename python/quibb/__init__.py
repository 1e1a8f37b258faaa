"""Python tools of quibb-mini. Each subpackage stands on its own; see its docstring."""
