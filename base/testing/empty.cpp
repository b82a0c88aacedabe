// A target needs one source of its own: the package libraries and test
// targets that give their sources to a program's unity build keep this one.
