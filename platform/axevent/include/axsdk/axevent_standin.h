#pragma once

// Injection channel of the event-library stand-in (not part of the camera's
// library). While a handler exists, the process listens on a datagram socket
// at "$QUILLVISTA_ROOT/tmp/axevent.sock" ("/tmp/axevent.sock" without a root).
// Each datagram is one text line "<port> <state>", state 1 (active) or 0
// (inactive), e.g. "1 1": input port 1 became active. PTZ events of a channel:
// "preset <channel> <token> <0|1> <name>" (arrived at / left a preset) and
// "move <channel> <0|1>" (started / stopped moving).

#include <glib.h>

G_BEGIN_DECLS

// Path of the socket for the current QUILLVISTA_ROOT; the caller frees it.
gchar* axevent_standin_socket_path(void);

// Subscriptions of this process's handlers: an event sent before the
// subscriber has subscribed reaches nobody.
guint axevent_standin_subscription_count(void);

// Sends one port change to the process that listens on the socket. Returns
// FALSE with a message in `error` when nobody listens.
gboolean axevent_standin_send(gint port, gboolean active, GError** error);

// Sends one raw datagram line (one of the forms above).
gboolean axevent_standin_send_line(const gchar* line, GError** error);
gboolean axevent_standin_send_preset(gint channel, gint token, gboolean on_preset, const gchar* name,
                                     GError** error);
gboolean axevent_standin_send_move(gint channel, gboolean moving, GError** error);

G_END_DECLS
