# Sourced by the tools that keep a virtual environment of their own.
#
# ensure_venv PYTHON FOLDER: makes the venv with PYTHON and brings its pip up
# to date, once. A venv that exists is used as it is: making it again would
# reinstall the bundled pip, which the upgrade then replaces, seconds a run.
ensure_venv() {
  if [[ ! -x $2/bin/python ]]; then
    "$1" -m venv "$2"
    "$2/bin/python" -m pip install --quiet --upgrade pip
  fi
}
