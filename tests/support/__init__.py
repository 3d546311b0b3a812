"""Helpers that several test files share: stand-in tables, the rule in plain
Python, failing calls and their traceback entries, column view messages and
long tables of many tags.

Imported as `support.<module>`: the tests folder is on the import path
whenever pytest loads tests/conftest.py, however it is invoked.
"""
