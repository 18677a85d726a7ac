#!/usr/bin/env bash
source "$(dirname "$0")/lib.sh"
ensure_base_packages
configure_preset linux
