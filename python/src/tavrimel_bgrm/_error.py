"""The one exception type of the package."""


class Error(Exception):
    """A failure of the library or of the binding around it.

    ``str(error)`` is the library's own message (for example
    ``"Failed to load image: photo.jpg"``) when the library failed.
    """
