// Small helpers on asset identifiers.
class Utils {
  foreign static normalise_hash(data)
}
