#!/bin/sh
# Development-host stand-in of the package's install script, which the program
# runs once at start-up ("install.sh fromacap"). On a camera it prepares the
# package's folders; here there is nothing to prepare.
exit 0
