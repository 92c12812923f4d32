# .qorvane/commands.py: custom slash commands for the REPL in this project.
# After editing it, review and approve it with /trust allow.
#
# `ctx` holds:
#   session, interactive_session, agent_registry, console, raw_line, raw_args,
#   get_terminal, get_all_terminals, unregister_terminal, register_terminal, rename_terminal,
#   get_agent, get_all_agents, get_current_agent, station_agent, unstation_agent,
#   SubTerminalSession, get_config, set_config, list_config, reset_config, reload_default_files
#
# Return True when you handled the command, and False to fall through to "Unknown command".
# Built-in commands such as /config and /reload are taken before this file is consulted, so
# defining them here has no effect.


def handle_extra_command(action, parts, ctx):
    """Handles a slash command that nothing else knows."""
    console = ctx["console"]

    # if action == "/hello":
    #     name = parts[1] if len(parts) > 1 else "world"
    #     console.print(f"[green]Hello, {name}![/green]")
    #     return True

    return False
