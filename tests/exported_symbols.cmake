file(READ /dev/null x)
