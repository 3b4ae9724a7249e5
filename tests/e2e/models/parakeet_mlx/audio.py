def get_logmel(x, config):
    # The stand-in model listens to the samples themselves.
    return x
