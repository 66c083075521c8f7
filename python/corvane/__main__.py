"""`python -m corvane`: the corvane command line."""

import sys

from .cli import main

sys.exit(main())
