// Sign-in and the session check.
//
// Modes: "login" = "no-token" (200 with the user but no access_token) or "server-error" (500 without a
// message); "GET /api/user" (or any "METHOD pattern") = a status or {status, json} forced for that route;
// "unsupported" / "unsupported-bare" (every /api/ call answers 426, see service.js).

export default function register(service) {
  service.route('POST', '/api/login', async (req) => {
    const body = req.json !== null && typeof req.json === 'object' ? req.json : {}
    const errors = {}
    if (typeof body.email !== 'string' || body.email.trim() === '') {
      errors.email = ['The email field is required.', 'The email must be a valid email address.']
    } else if (!body.email.includes('@')) {
      errors.email = ['The email must be a valid email address.']
    }
    if (typeof body.password !== 'string' || body.password === '') {
      errors.password = ['The password field is required.', 'The password must be a string.']
    }
    if (Object.keys(errors).length > 0) {
      return { status: 422, json: { message: 'The given data was invalid.', errors } }
    }
    const mode = service.mode('login')
    if (mode === 'server-error') return { status: 500, json: {} }
    const user = service.users.find((candidate) => candidate.email === body.email.trim())
    if (user === undefined || user.password !== body.password) {
      return { status: 401, json: { message: 'These credentials do not match our records.' } }
    }
    const publicUser = { id: user.id, name: user.name }
    if (mode === 'no-token') return { status: 200, json: { user: publicUser } }
    return { status: 200, json: { user: publicUser, access_token: user.token, token_type: 'Bearer' } }
  })

  service.route('GET', '/api/user', async (req) => {
    const user = service.userFor(req)
    if (user === null) return { status: 401, json: { message: 'Unauthenticated.' } }
    return { status: 200, json: { id: user.id, name: user.name, email: user.email } }
  })
}
